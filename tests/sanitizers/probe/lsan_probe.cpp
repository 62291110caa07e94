// Leaks on purpose, for tests/sanitizers/leak_suppressions_test.cpp:
//   lsan_probe own     one allocation made and dropped in a frame of ours
//   lsan_probe library one allocation made and dropped inside the stand-in
//                      third-party library
// The allocation is made on a thread of its own that has ended by the leak
// check, so no stale copy of the pointer on a live stack can hide the leak.
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" void sonvale_probe_third_party_leak(void);

namespace {

__attribute__((noinline)) void leak_in_our_frame() {
  void* volatile kept = std::malloc(41);
  (void)kept;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void (*leak)() = nullptr;
  if (std::strcmp(argv[1], "own") == 0)
    leak = leak_in_our_frame;
  else if (std::strcmp(argv[1], "library") == 0)
    leak = sonvale_probe_third_party_leak;
  else
    return 2;
  std::thread(leak).join();
  return 0;
}
