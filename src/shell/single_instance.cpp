/*
 * Uses a listening Unix socket as a per-user lock: whoever answers on the path is the running
 * instance. acquire works out the path and tries to connect; only when nobody listens does it
 * remove the leftover file, bind the name and start a detached thread that accepts and drops
 * connections. If another launch binds first, it goes back to the connect step once, which then
 * normally finds that launch.
 */
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "settings/paths.h"

namespace sonvale {

namespace fs = std::filesystem;

fs::path SingleInstance::socket_path(const std::string& identifier) {
  if (auto r = paths::runtime_dir()) return *r / (identifier + ".sock");
  if (auto d = paths::data_dir()) return *d / "Sonvale" / (identifier + ".sock");
  // The user id keeps two users apart when they share one temporary folder: identifier "app" and
  // user 1000 give "app-1000.sock".
  return paths::temp_dir() / (identifier + "-" + std::to_string(::getuid()) + ".sock");
}

namespace {

bool fill_addr(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused rather than cut to a different name.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// 1: an instance answered; 0: nobody listens; -1: some other failure.
int try_connect(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) return 1;
  // ENOENT means there is no socket file, ECONNREFUSED that the file is there but its listener is
  // gone. In both cases the name is free to take.
  return (err == ENOENT || err == ECONNREFUSED) ? 0 : -1;
}

}  // namespace

SingleInstance::Outcome SingleInstance::acquire(const std::string& identifier) {
  const fs::path path = socket_path(identifier);
  sockaddr_un addr;
  if (!fill_addr(path, addr)) {
    std::cerr << "[single-instance] socket path too long: " << path << "\n";
    return Outcome::Unavailable;
  }
  paths::create_dirs(path.parent_path(), fs::perms::owner_all);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int c = try_connect(addr);
    if (c == 1) return Outcome::AlreadyRunning;
    if (c < 0) {
      std::cerr << "[single-instance] " << std::strerror(errno) << "\n";
      return Outcome::Unavailable;
    }
    // Nobody listens: a stale socket file is removed, then we take the name.
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      // Nothing closes fd from here on, not even the thread when it gives up, so the socket keeps
      // listening until the process ends.
      std::thread([fd] {
        for (;;) {
          int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn >= 0) {
            ::close(conn);  // a second launch: nothing to do
          } else if (errno != EINTR && errno != ECONNABORTED) {
            return;
          }
        }
      }).detach();
      return Outcome::Primary;
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) {
      std::cerr << "[single-instance] " << std::strerror(err) << "\n";
      return Outcome::Unavailable;
    }
    // Another launch took the name between our connect and bind: ask again.
  }
  return Outcome::Unavailable;
}

}  // namespace sonvale
