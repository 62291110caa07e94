// A plain loopback TCP connection for tests that need bytes a client library
// would not send (repeated headers, half a head, nothing at all) or that
// read an answer at their own pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sonvale::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:<port>; check `ok()`.
  explicit RawConn(uint16_t port);
  ~RawConn();
  RawConn(RawConn&& o) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of `bytes`; false on error.
  bool send(const std::string& bytes);
  // Up to `max` bytes, waiting at most `timeout`; "" at EOF, none on timeout
  // or error.
  std::optional<std::string> read_some(size_t max = 65536,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The answer's head (through the blank line); what came after it stays
  // buffered for `read_body`. None on EOF or timeout before the head ended.
  std::optional<std::string> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads and drops up to `n` body bytes; returns how many came before EOF
  // or the timeout.
  uint64_t drain_body(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Reads the body bytes into a string (at most `n`).
  std::string read_body(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything until the peer closes (or the timeout).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed the connection (reads EOF or a reset)
  // within the timeout.
  bool closed_by_peer(std::chrono::milliseconds timeout);
  // Sets a small receive buffer (before reading), for back-pressure tests.
  void small_receive_buffer(int bytes);

 private:
  // Up to `max` bytes into `dst`: 0 at EOF, -1 on timeout or error.
  long read_into(char* dst, size_t max, std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string pending_;
  std::string buf_;  // reused: reading allocates nothing per call
};

// The status code of an answer's head ("HTTP/1.1 206 Partial Content" -> 206), or 0.
int status_of(const std::string& head);
// A header's value from a head (case-insensitive name), or "".
std::string header_of(const std::string& head, const std::string& name);

}  // namespace sonvale::testing
