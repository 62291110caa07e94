/*
 * Exchanges raw bytes with a loopback server and picks values out of HTTP heads. Reads go through
 * read_into, which hands out the bytes in pending_ before it touches the socket; read_head leaves
 * there whatever arrived after the blank line, so the next body reader starts at the first body
 * byte. The reads that loop turn their timeout into one deadline and pass on what is left of it,
 * so a slow peer cannot stretch the total wait.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sonvale::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor this object now
// owns.
RawConn::RawConn(RawConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)), buf_(std::move(o.buf_)) {}

bool RawConn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the test program. The kernel may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

long RawConn::read_into(char* dst, size_t max, std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    // Buffered bytes are returned alone, without topping up from the socket, so a result shorter
    // than max does not mean EOF.
    const size_t n = std::min(max, pending_.size());
    std::memcpy(dst, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int r = ::poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    break;
  }
  ssize_t n;
  do {
    n = ::recv(fd_, dst, max, 0);
  } while (n < 0 && errno == EINTR);
  // A reset counts as EOF, which lets closed_by_peer accept either way of closing.
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  return static_cast<long>(n);
}

std::optional<std::string> RawConn::read_some(size_t max, std::chrono::milliseconds timeout) {
  // buf_ only grows, so after a short read its tail still holds older bytes; n marks the valid
  // part.
  if (buf_.size() < max) buf_.resize(max);
  const long n = read_into(buf_.data(), max, timeout);
  if (n < 0) return std::nullopt;
  return buf_.substr(0, static_cast<size_t>(n));
}

std::optional<std::string> RawConn::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got = std::move(pending_);
  // A moved-from string has unspecified content, and read_into would serve anything left here a
  // second time.
  pending_.clear();
  for (;;) {
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      // Adding 4 keeps the blank line in the head: when "abc" follows it, pending_ becomes "abc".
      pending_ = got.substr(end + 4);
      return got.substr(0, end + 4);
    }
    auto more = read_some(65536, std::chrono::milliseconds(ms_left(deadline)));
    if (!more || more->empty()) return std::nullopt;
    got += *more;
  }
}

uint64_t RawConn::drain_body(uint64_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (buf_.size() < (1 << 16)) buf_.resize(1 << 16);
  uint64_t got = 0;
  while (got < n) {
    // Asking for no more than the rest of n leaves the bytes of a following answer unread.
    const long more = read_into(buf_.data(), static_cast<size_t>(std::min<uint64_t>(n - got, 1 << 16)),
                                std::chrono::milliseconds(ms_left(deadline)));
    if (more <= 0) break;
    got += static_cast<uint64_t>(more);
  }
  return got;
}

std::string RawConn::read_body(uint64_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    auto more = read_some(static_cast<size_t>(std::min<uint64_t>(n - out.size(), 1 << 16)),
                          std::chrono::milliseconds(ms_left(deadline)));
    if (!more || more->empty()) break;
    out += *more;
  }
  return out;
}

std::string RawConn::read_all(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  for (;;) {
    auto more = read_some(65536, std::chrono::milliseconds(ms_left(deadline)));
    if (!more || more->empty()) return out;
    out += *more;
  }
}

bool RawConn::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Data still arriving is dropped, since only an empty read shows that the peer has closed.
    auto more = read_some(65536, std::chrono::milliseconds(ms_left(deadline)));
    if (!more) return false;
    if (more->empty()) return true;
  }
}

void RawConn::small_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

int status_of(const std::string& head) {
  // 12 is the length of "HTTP/1.1 206", a head that ends right after its status code.
  if (head.size() < 12 || !head.starts_with("HTTP/")) return 0;
  auto sp = head.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(head.c_str() + sp + 1);
}

std::string header_of(const std::string& head, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string h = lower(head);
  // The line break and colon pin the match to a whole name, so "length" does not match
  // "Content-Length". With repeated headers the first one wins.
  const std::string want = "\r\n" + lower(name) + ":";
  auto at = h.find(want);
  if (at == std::string::npos) return "";
  auto start = at + want.size();
  // Lower-casing keeps every position, so offsets found in h also fit head, and the value keeps
  // its own case.
  auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace sonvale::testing
