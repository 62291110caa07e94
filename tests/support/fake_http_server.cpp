/*
 * Runs a scripted HTTP server on raw sockets, plus two helpers for ports that refuse or hang. One
 * thread accepts connections and starts a worker for each, which parses a request, records it,
 * picks a response and plays it back piece by piece. The response queue, handler, request log,
 * worker list and closed count are shared under one mutex, and a condition variable wakes tests
 * waiting on the log or the count. Blocking waits in the threads are cut into slices of about 20
 * ms, so that they notice a stop soon.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/http_client.h"

namespace sonvale::testing {

namespace {

using namespace std::chrono_literals;

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int listen_loopback(int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// send may accept only part of the data, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a departed client into a false return instead of a SIGPIPE that would end the
// test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Takes what follows the first space of the status text, so "404 Not Found" gives "Not Found".
// Text without a space gives an empty phrase.
std::string default_reason(int status) {
  auto t = http::status_text(static_cast<uint16_t>(status));
  auto sp = t.find(' ');
  std::string r = sp == std::string::npos ? "" : t.substr(sp + 1);
  return r == "<unknown status code>" ? "Unknown" : r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) out = v;
  return out;
}

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.pieces = {{0ms, std::move(body), nullptr}};
  return r;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

FakeResponse FakeResponse::stream(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                                  std::string content_type) {
  FakeResponse r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.framing = Framing::Chunked;
  bool first = true;
  // Only the pieces after the first wait for the gap: three pieces with a gap of 50 ms go out at
  // about 0, 50 and 100 ms.
  for (auto& p : pieces) {
    r.pieces.push_back({first ? 0ms : gap, std::move(p), nullptr});
    first = false;
  }
  return r;
}

FakeResponse FakeResponse::no_answer() {
  FakeResponse r;
  r.answer = false;
  return r;
}

FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeResponse& FakeResponse::then(Ending e) {
  ending = e;
  return *this;
}

FakeHttpServer::FakeHttpServer() {
  // The socket must be listening and the port known before the acceptor thread starts, because
  // that thread polls the descriptor.
  listen_fd_ = listen_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::enqueue(FakeResponse r) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(r));
}

void FakeHttpServer::set_handler(std::function<FakeResponse(const RecordedRequest&)> handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The condition is checked before waiting, so a count already reached returns at once. The
  // result is false only if it still fails at the timeout.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

size_t FakeHttpServer::closed_connections() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool FakeHttpServer::wait_for_closed(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_ >= n; });
}

void FakeHttpServer::stop() {
  // The exchange lets only the first call do the teardown, so an explicit stop followed by the
  // destructor is fine.
  if (stopping_.exchange(true)) return;
  // The acceptor is joined first. After that no new worker can be added to the list taken below,
  // and nothing polls the listening socket when it is closed.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Workers are joined without holding the mutex, since each one needs it to count its
    // connection as closed before it ends.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout lets the loop see stopping_ even when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Finished workers stay in the list until stop joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

FakeResponse FakeHttpServer::next_response(const RecordedRequest& req) {
  std::function<FakeResponse(const RecordedRequest&)> handler;
  {
    std::lock_guard lk(mu_);
    if (!queue_.empty()) {
      auto r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // The handler is copied and called outside the lock, so it may itself call enqueue or requests
    // without a deadlock. Connections served at the same time can run it concurrently.
    handler = handler_;
  }
  if (handler) return handler(req);
  return FakeResponse::text(404, "no scripted response");
}

// Waits for the delay while watching the client. It returns true once the full time has passed,
// and false when the server stops or the client leaves. A delay of 50 ms is polled in slices of
// roughly 20, 20 and 10 ms.
bool FakeHttpServer::pause(int fd, std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stopping_) return false;
    // Rounded up: a pause must never end before its delay, which tests that
    // time a stream hold the far side to.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
    if (n > 0) {
      // POLLRDHUP also reports a client that has only shut down its sending side, which counts as
      // gone here.
      if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return false;
      char c;
      // Peeking tells an orderly close (0 bytes) from waiting data without consuming any of it.
      ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0) return false;
      if (got > 0) {
        // The client sends more (a pipelined request): leave it queued.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
      }
    }
  }
}

void FakeHttpServer::serve(int fd) {
  // Holds received bytes not yet parsed. It outlives a single request, so a pipelined one that
  // arrived early is found on the next pass.
  std::string in;
  char buf[16384];
  // Appends whatever arrives next to the buffer. It returns false when the server stops, the
  // client closes or the socket fails, and callers then drop the connection.
  auto read_more = [&]() -> bool {
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n == 0) continue;
      if (n < 0) return false;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
      return true;
    }
  };
  bool keep = true;
  while (keep) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) goto done;
    {
      RecordedRequest req;
      std::string_view head(in.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      // The target lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" these are
      // at 3 and 10, which leaves the six characters "/a?b=1".
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        // The head was cut before its final line break, so the last header line ends at the end of
        // the view.
        if (e == std::string_view::npos) e = head.size();
        auto h = head.substr(pos, e - pos);
        auto colon = h.find(':');
        if (colon != std::string_view::npos) {
          auto v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
        }
        pos = e + 2;
      }
      // The views above point into this buffer, so it may be erased only after everything needed
      // has been copied into req.
      in.erase(0, head_end + 4);
      if (auto te = req.header("transfer-encoding"); te && lower(*te) == "chunked") {
        for (;;) {
          size_t le;
          while ((le = in.find("\r\n")) == std::string::npos)
            if (!read_more()) goto done;
          size_t size = std::stoul(in.substr(0, le), nullptr, 16);
          // Waits for the size line, the data and both line breaks. For "5\r\nhello\r\n", le is 1
          // and size is 5, so 10 bytes are needed and the data starts at offset 3.
          while (in.size() < le + 2 + size + 2)
            if (!read_more()) goto done;
          req.body += in.substr(le + 2, size);
          in.erase(0, le + 2 + size + 2);
          if (size == 0) break;
        }
      } else if (auto cl = req.header("content-length")) {
        size_t n = std::stoul(*cl);
        while (in.size() < n)
          if (!read_more()) goto done;
        req.body = in.substr(0, n);
        in.erase(0, n);
      }
      {
        // The request is logged before its response is chosen, so wait_for_requests can return
        // while the answer is still pending.
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();

      FakeResponse r = next_response(req);
      if (!r.answer) {
        // The hour is only an upper bound: the pause ends as soon as the client leaves or the
        // server stops.
        pause(fd, std::chrono::hours(1));
        goto done;
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                        (r.reason.empty() ? default_reason(r.status) : r.reason) + "\r\n";
      for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
      switch (r.framing) {
        case FakeResponse::Framing::ContentLength: {
          size_t total = 0;
          // Announces the sum over all pieces, so pieces of 2 and 3 bytes give a length of 5 even
          // when they are sent apart.
          for (const auto& p : r.pieces) total += p.bytes.size();
          out += "Content-Length: " + std::to_string(total) + "\r\n";
          break;
        }
        case FakeResponse::Framing::Chunked:
          out += "Transfer-Encoding: chunked\r\n";
          break;
        case FakeResponse::Framing::UntilClose:
          out += "Connection: close\r\n";
          // Without a length or chunks, only closing the connection marks the end of the body, so
          // it cannot serve another request.
          keep = false;
          break;
      }
      out += "\r\n";
      // The head goes out before the first piece's delay, so a client can see the status while the
      // body is still held back.
      if (!send_all(fd, out)) goto done;
      for (const auto& p : r.pieces) {
        if (p.delay.count() > 0 && !pause(fd, p.delay)) goto done;
        // Runs even for an empty piece, which can therefore act as a timed callback that sends
        // nothing.
        if (p.before_send) p.before_send();
        if (r.framing == FakeResponse::Framing::Chunked) {
          if (p.bytes.empty()) continue;  // an empty chunk would end the body
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", p.bytes.size());
          if (!send_all(fd, std::string(size) + p.bytes + "\r\n")) goto done;
        } else if (!send_all(fd, p.bytes)) {
          goto done;
        }
      }
      switch (r.ending) {
        case FakeResponse::Ending::Complete:
          // The zero-length chunk ends a chunked body. The other endings leave it out, so the
          // client sees the body as unfinished.
          if (r.framing == FakeResponse::Framing::Chunked && !send_all(fd, "0\r\n\r\n")) goto done;
          break;
        case FakeResponse::Ending::Stall:
          pause(fd, std::chrono::hours(1));
          goto done;
        case FakeResponse::Ending::Close:
          goto done;
        case FakeResponse::Ending::Reset: {
          // Lingering with a zero timeout makes the close below send a reset instead of an orderly
          // end.
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          goto done;
        }
      }
      if (auto c = req.header("connection"); c && lower(*c) == "close") keep = false;
    }
  }
// Every way out of the loop arrives here. The descriptor is closed before the count goes up, so a
// test woken by wait_for_closed finds the connection already ended.
done:
  ::close(fd);
  {
    std::lock_guard lk(mu_);
    ++closed_;
  }
  cv_.notify_all();
}

uint16_t closed_port() {
  // Bound but never listening, and never closed: connections are refused,
  // and no other test's server running meanwhile can be given this port (a
  // port merely closed again could be, and would then answer).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("closed_port: cannot reserve a loopback port");
  return ntohs(addr.sin_port);
}

HangingListener::HangingListener() {
  // With a backlog of 0 and nobody accepting, very few connections fill the queue.
  fd_ = listen_loopback(0, port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Fill the accept queue; later connection attempts get no answer.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang this
    // constructor. The result is not checked, as an attempt still in progress is expected.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(c);
  }
  // Gives the kernel time to settle these attempts before a test connects.
  std::this_thread::sleep_for(50ms);
}

HangingListener::~HangingListener() {
  // The fillers stay open until here, as they are what keeps the queue occupied.
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

std::string HangingListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace sonvale::testing
