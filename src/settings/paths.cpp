/*
 * Finds the user's folders and does the file work that the settings and the credential file rest
 * on. The folder lookups build on one another: recordings sit in the program's folder, which sits
 * in the home folder, so a missing home is passed up as an error. Writing goes through a temporary
 * file and a rename, so a reader meets the old content or the new, not a mixture. Nothing is
 * remembered between calls.
 */
#include "settings/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "core/environment.h"
#include "core/fs_util.h"

namespace sonvale::paths {

namespace {

std::optional<fs::path> abs_env(environment::Name name) {
  const char* v = environment::get(name);
  // An empty variable counts as unset. A relative path is dropped too, since its meaning would
  // change with the working directory.
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = abs_env("HOME")) return h;
  // Also reached when HOME is relative. The entry lives in storage owned by the C library, so its
  // text is copied into a path at once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> data_dir() {
  if (auto d = abs_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> runtime_dir() { return abs_env("XDG_RUNTIME_DIR"); }

Result<fs::path> sonvale_dir() {
  auto h = home_dir();
  if (!h) return Error("Cannot find home dir");
  return *h / "Sonvale";
}

Result<fs::path> recordings_dir() {
  auto dir = sonvale_dir();
  if (!dir) return dir.error();
  return *dir / "Recordings";
}

Result<fs::path> ensure_recordings_dir() {
  auto dir = recordings_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(fs_util::create_private_dirs(*dir));
  return dir;
}

fs::path temp_dir() {
  if (auto t = abs_env("TMPDIR")) return *t;
  return fs::path("/tmp");
}

Status create_dirs(const fs::path& dir, fs::perms mode) {
  return fs_util::create_dirs(dir, static_cast<mode_t>(mode));
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::random_device rd;
  // The temporary file must share the target's folder, because a rename is atomic only within one
  // file system. With random number 7 and process 42, "secrets.json" is first written as
  // ".secrets.json.tmp-742"; O_EXCL makes a name clash fail instead of reusing the file.
  const fs::path tmp = path.parent_path() /
                       ("." + path.filename().string() + ".tmp-" + std::to_string(rd()) + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error(errno_text(errno));
  // The mask may have taken bits away; owner-only files must stay owner-only
  // and the others must get what was asked for.
  ::fchmod(fd, static_cast<mode_t>(mode));
  const char* p = bytes.data();
  size_t left = bytes.size();
  // One write may take fewer bytes than offered, so the loop moves on by what was accepted.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(errno_text(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(errno_text(err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(errno_text(err));
  }
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void sweep_scratch_dirs(const fs::path& temp, std::string_view prefix) {
  constexpr size_t kUuidLength = 36;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A five-character prefix admits only names of 41 characters; the UUID part is judged by
    // length alone.
    if (name.size() != prefix.size() + kUuidLength || !name.starts_with(prefix)) continue;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) std::cerr << "[startup] could not remove " << it->path().string() << ": " << rec.message() << "\n";
  }
}

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace sonvale::paths
