// A scriptable HTTP/1.1 server on 127.0.0.1 for tests that talk to outside
// services. It binds a free port, records every request it receives and
// answers each with the next scripted response (or the handler's).
//
// A response can come whole or in pieces with delays between them, as a
// chunked body, and can end properly, stall (hold the connection open and
// send nothing more), close in the middle or reset the connection. A
// response can also never come at all (`FakeResponse::no_answer`).
//
// Stalls and delays end when the client goes away or the server stops, so a
// test never waits for them. Each connection is served by a thread of its
// own; the destructor stops and joins them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sonvale::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The last header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  enum class Framing {
    ContentLength,  // the whole length announced up front
    Chunked,        // each piece one chunk
    UntilClose,     // no length: the body ends when the server closes
  };
  enum class Ending {
    Complete,  // the body ends properly
    Stall,     // after the pieces, nothing more until the client leaves
    Close,     // after the pieces, the connection closes (a cut body)
    Reset,     // after the pieces, the connection is reset
  };
  struct Piece {
    std::chrono::milliseconds delay{0};  // waited before sending it
    std::string bytes;
    std::function<void()> before_send;   // run after the delay, just before the bytes go
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> pieces;
  Framing framing = Framing::ContentLength;
  Ending ending = Ending::Complete;
  bool answer = true;  // false: read the request, then send nothing at all

  static FakeResponse text(int status, std::string body, std::string content_type = "text/plain");
  static FakeResponse json(int status, std::string body);
  // A chunked event stream, `gap` between pieces.
  static FakeResponse stream(std::vector<std::string> pieces, std::chrono::milliseconds gap = {},
                             std::string content_type = "text/event-stream");
  static FakeResponse no_answer();

  FakeResponse& with_header(std::string name, std::string value);
  FakeResponse& then(Ending e);
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Scripted responses are used in order, one per request. With none left,
  // the handler answers; without a handler, 404.
  void enqueue(FakeResponse r);
  void set_handler(std::function<FakeResponse(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections that have ended (the client left or the server closed it).
  size_t closed_connections() const;
  bool wait_for_closed(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  FakeResponse next_response(const RecordedRequest& req);
  bool pause(int fd, std::chrono::milliseconds d) const;  // false when the client left

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeResponse> queue_;
  std::function<FakeResponse(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  size_t closed_ = 0;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
uint16_t closed_port();

// A listening socket on 127.0.0.1 whose accept queue is full, so that a new
// connection to it hangs while connecting.
class HangingListener {
 public:
  HangingListener();
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;
  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace sonvale::testing
