/*
 * Puts a new program in the place of the running one and starts it. replace_executable unpacks the
 * program entry of the bundle into a temporary file beside the executable, runs that file with
 * --version, and renames it over the executable only if the answer matches the expected version.
 * restart_into then shuts the services down and replaces the process image by execve, so it
 * returns only on failure. own_executable and own_arguments read from /proc what such a restart
 * needs.
 */
#include "shell/updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include "core/app.h"
#include "core/fs_util.h"
#include "core/shutdown.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

extern char** environ;

namespace sonvale::updates {

namespace fs = std::filesystem;

namespace {

using clock = std::chrono::steady_clock;

// err arrives as a value, so building the text cannot disturb the code being reported.
Error os_error(std::string_view what, int err) { return Error(std::string(what) + ": " + fs_util::errno_text(err)); }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Error archive_error(archive* a) {
  // libarchive may have no message for a failure and then gives null, which must not reach
  // std::string.
  const char* msg = archive_error_string(a);
  return Error(std::string("the bundle cannot be read: ") + (msg ? msg : "unknown error"));
}

// Opens the bundle and stops at its program entry.
Result<ArchivePtr> open_program_entry(std::string_view bundle) {
  ArchivePtr a(archive_read_new());
  if (!a) return Error("no memory for the archive reader");
  // Only gzip and tar are enabled, so a bundle in another format ends in an error.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads straight from this buffer without copying it, so bundle must outlive the
  // returned reader.
  if (archive_read_open_memory(a.get(), bundle.data(), bundle.size()) != ARCHIVE_OK) return archive_error(a.get());
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Error("the bundle holds no program named sonvale");
    // After ARCHIVE_WARN the entry is still usable, so only worse results end the search. Asking
    // for the next header skips the data of an entry that did not match.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(a.get());
    const char* name = archive_entry_pathname(entry);
    const std::string_view n = name ? name : "";
    // Only the plain file itself: a link could point anywhere.
    if ((n == "sonvale" || n == "./sonvale") && archive_entry_filetype(entry) == AE_IFREG &&
        archive_entry_hardlink(entry) == nullptr)
      return a;
  }
}

// write may take only part of the data: if 40,000 of 65,536 bytes go out, the loop comes round for
// the other 25,536. A signal that interrupts the call just repeats it.
Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status unpack_to(archive* a, int fd, uint64_t max_bytes) {
  char buf[64 * 1024];
  uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return archive_error(a);
    // Counted before writing, so the file never grows past max_bytes; a program of exactly that
    // size still passes.
    written += static_cast<uint64_t>(n);
    if (written > max_bytes) return Error("the program in the bundle is too large");
    SONVALE_TRY(write_all(fd, buf, static_cast<size_t>(n)));
  }
}

// Runs `program --version` and returns what it printed, once it has ended
// with status 0 within the time limit.
Result<std::string> version_output(const fs::path& program, std::chrono::milliseconds limit) {
  // A single deadline is shared by reading the output and waiting for the exit, so the two
  // together cannot use up the limit twice.
  const auto deadline = clock::now() + limit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they were added. Closing everything from 3 up must follow the
  // dup2, or the pipe would be gone before it became the child's standard output.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass through exec to the child, so it gets an
  // empty mask and default handling.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string path = program.string();
  char arg0[] = "sonvale";
  char arg1[] = "--version";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = 0;
  // The file was open for writing a moment ago; a child that another thread
  // was starting just then may still hold a copy of that descriptor until
  // its own exec, and the kernel refuses to run a file open for writing.
  for (int attempt = 0;; ++attempt) {
    rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
    // Only ETXTBSY is worth another try: up to 50 pauses of 20 ms, about one second in all.
    if (rc != ETXTBSY || attempt >= 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // read reports the end only when every write end is closed. With the parent's copy open, the
  // loop below would wait until the deadline even after the child had finished.
  write_end.reset();
  if (rc != 0) return os_error("could not run the new program", rc);

  std::string out;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out or failed goes back to the top, where the deadline test decides.
    if (pr <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Further output is still read but dropped, so that a talkative child does not block on a full
    // pipe. At most 4,095 bytes are held before an append of up to 4,096, so out stays under 8
    // KiB.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // The end of the output does not prove that the child has exited, so its exit is polled every 5
  // ms against the same deadline.
  while (!timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return os_error("waitpid", errno);
    if (clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    // The killed child still has to be collected, or it would stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error("the new program did not answer --version in time");
  }
  // An end by signal fails here too, since WIFEXITED is false for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("the new program failed on --version");
  return out;
}

// Marks the descriptors from 3 up instead of closing them: they go away only if an exec succeeds,
// so after a failed one this process still has them. Standard input, output and error are left as
// they are.
void make_everything_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    if (fd < 3) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

// Each step must succeed before the next, and the installed program stays untouched until the
// rename. The bundle's signature is not looked at here: the caller must have verified it first.
Status replace_executable(std::string_view bundle, const ReplaceParams& params) {
  auto entry = open_program_entry(bundle);
  if (!entry) return entry.error();

  const fs::path dir = params.executable.parent_path();
  // Placed in the executable's own folder because rename is atomic only within one file system and
  // fails across two.
  const fs::path temp = dir / (".sonvale-update-" + uuid::v4());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) {
    // Saved first, since building the message allocates memory and could change errno.
    const int err = errno;
    return os_error("could not create " + temp.string(), err);
  }
  // Removes the temporary file on every way out but the last.
  struct Remove {
    fs::path path;
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove{temp};

  // No one else may run or change it until it is checked.
  if (::fchmod(fd.get(), 0700) != 0) return os_error("chmod", errno);
  SONVALE_TRY(unpack_to(entry->get(), fd.get(), params.max_executable_bytes));
  // fchmod ignores the umask, so the installed program gets exactly 0755 whatever the user's
  // setting.
  if (::fchmod(fd.get(), 0755) != 0) return os_error("chmod", errno);
  // The contents must be on disk before the rename, or a crash could leave the program's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return os_error("fsync", errno);
  // release hands the descriptor over, so it is closed once and a late write error is still seen.
  // It must be closed before the trial run, because Linux does not execute a file that is open for
  // writing.
  if (::close(fd.release()) != 0) return os_error("close", errno);

  auto said = version_output(temp, params.version_timeout);
  if (!said) return said.error();
  std::string_view line = *said;
  // Only trailing white space is forgiven: "Sonvale 1.2.3\n" matches version 1.2.3, while an
  // additional line of text does not.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  if (line != "Sonvale " + params.version) return Error("the new program is not version " + params.version);

  // Swaps the name in one step. The running process keeps its old file, which lives on until
  // nothing uses it.
  if (::rename(temp.c_str(), params.executable.c_str()) != 0) return os_error("rename", errno);
  remove.path.clear();
  // The rename is done; a folder that cannot be synced only loses durability.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd || ::fsync(dfd.get()) != 0) std::cerr << "[updates] could not sync " << dir << ": " << fs_util::errno_text(errno) << "\n";
  return {};
}

// Gives an empty path on failure. It has to be read before a replacement, since Linux then appends
// " (deleted)" to the link's target.
fs::path own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // Each argument ends with a zero byte, so "sonvale\0--headless\0" gives two entries. An empty
    // argument is kept, and a last one without its zero is taken up to the end.
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The services are already shut down when this returns, so the caller cannot carry on as before
// and has to end the program.
Error restart_into(App& app, const fs::path& executable, const std::vector<std::string>& arguments) {
  shutdown_owned_services(app);
  std::cout.flush();
  std::cerr.flush();
  // execve discards whatever is still in the stream buffers, so they are written out first.
  std::fflush(nullptr);
  make_everything_close_on_exec();

  std::vector<std::string> args = arguments;
  // A program expects its own name as the first argument, so an empty list gets the path.
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which therefore must not change or grow before
  // execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program starts as a fresh launch would: nothing blocked, no
  // signal ignored.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(executable.c_str(), argv.data(), environ);
  // Kept before the signal call below, which could overwrite it.
  const int err = errno;
  ::signal(SIGPIPE, SIG_IGN);
  return os_error("could not start " + executable.string(), err);
}

}  // namespace sonvale::updates
