// Leaks on purpose, for tests/sanitizers/leak_suppressions_test.cpp:
//   lsan_probe own     one allocation made and dropped in a frame of ours
//   lsan_probe library one allocation made inside GIO (a text it returns)
//                      and dropped
// The allocation is made on a thread of its own that has ended by the leak
// check, so no stale copy of the pointer on a live stack can hide the leak.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

__attribute__((noinline)) void leak_in_our_frame() {
  void* volatile kept = std::malloc(41);
  (void)kept;
}

// GIO copies the address's text with g_strdup inside its own frame: the
// allocation is GIO's, only the pointer is ours to drop.
__attribute__((noinline)) void leak_inside_gio() {
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  char* volatile text = g_inet_address_to_string(loopback);  // "127.0.0.1"
  (void)text;
  g_object_unref(loopback);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void (*leak)() = nullptr;
  if (std::strcmp(argv[1], "own") == 0)
    leak = leak_in_our_frame;
  else if (std::strcmp(argv[1], "library") == 0)
    leak = leak_inside_gio;
  else
    return 2;
  std::thread(leak).join();
  return 0;
}
