#include "bridge/server.h"

#include <poll.h>
#include <pthread.h>

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <atomic>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/assets.h"
#include "bridge/auth.h"
#include "bridge/ipc_route.h"
#include "bridge/local_file_route.h"
#include "bridge/request.h"
#include "bridge/ws_session.h"
#include "core/app.h"
#include "core/router.h"

namespace sonvale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bridge::Request;
using bridge::Response;
using bridge::text_response;

namespace bridge_io {
class HttpSession;
}  // namespace bridge_io

struct BridgeServer::Impl {
  Impl(App& a, Router& r, BridgeOptions o)
      : app(a), router(r), opt(std::move(o)), ws_sessions(r, a.events(), opt.max_body) {}

  App& app;
  Router& router;
  BridgeOptions opt;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  // Accepting pauses on this timer when the process runs out of descriptors.
  asio::steady_timer accept_pause{acceptor.get_executor()};
  std::atomic<bool> accept_paused{false};
  bridge::WsSessions ws_sessions;
  std::vector<std::thread> threads;
  // Files for /asset are opened and read here, never on the I/O threads.
  asio::io_context file_ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> file_work;
  std::vector<std::thread> file_threads;
  uint16_t bound_port = 0;
  std::atomic<bool> stopped{false};

  // Under `mutex`: every HTTP connection, and those that have not shown the
  // session yet ("strangers"), oldest first. Each session knows its own
  // places in the lists.
  using Sessions = std::list<std::weak_ptr<bridge_io::HttpSession>>;
  std::mutex mutex;
  Sessions sessions;
  Sessions strangers;
  // False once stopping has begun: replies of commands that finish later
  // are dropped instead of being queued for I/O threads that are gone.
  bool serving = true;
};

namespace bridge_io {

using ImplPtr = std::shared_ptr<BridgeServer::Impl>;

// An authenticated connection may sit idle (keep-alive) or take this long per
// request, body and answer pieces included.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// (How long a stranger has for each request head, and how many there may
// be: BridgeOptions.)
// /asset bodies go out in pieces of this size, one piece in memory per
// answer: the next is read only once the previous one has been sent.
constexpr size_t kFilePiece = 256 * 1024;
// Out of descriptors, accepting waits this long at most (or until a
// connection ends) instead of retrying at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kFileThreads = 2;

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; media-src 'self' blob:; "
    "worker-src 'self' blob:; connect-src 'self' ws://127.0.0.1:* ws://localhost:* wss: https:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// GET|HEAD /…: the embedded page, under its security policy. Hashed bundle
// files never change; the rest is revalidated.
Response page_response(const Request& req, std::string_view path) {
  auto asset = assets::serve(path);
  if (!asset) return text_response(req, http::status::not_found, "not found");
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->content_type);
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, asset->key.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::get) res.body() = std::move(asset->body);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(asset->body.size());
  return res;
}

bool is_get_or_head(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

// The refusal of a request that does not come from the page's own server and
// origin, or that names either twice (which one would count is ambiguous).
std::optional<Response> refuse_peer(const Request& req, uint16_t port) {
  if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
    return text_response(req, http::status::bad_request, "duplicate Host or Origin");
  if (!bridge::host_allowed(req, port)) return text_response(req, http::status::forbidden, "forbidden host");
  if (!bridge::origin_allowed(req, port)) return text_response(req, http::status::forbidden, "forbidden origin");
  return std::nullopt;
}

// One /asset body on its way out: the head and the current piece.
struct FileSend {
  FileSend(Response head, bridge::FileBody b)
      : res(std::move(head.base())), sr(res), body(std::move(b)), buf(std::min<uint64_t>(kFilePiece, body.length)) {
    res.body().data = nullptr;
    res.body().more = true;
  }
  http::response<http::buffer_body> res;
  http::response_serializer<http::buffer_body> sr;
  bridge::FileBody body;
  std::vector<char> buf;
  uint64_t sent = 0;  // bytes of the body handed to the connection so far
};

void resume_accepting(const ImplPtr& impl);

// One HTTP connection: reads requests one after the other, checks them and
// hands each to its route; an upgrade to /bridge leaves for a WebSocket
// session. Until a request on it carries the session, the connection is a
// stranger: it is counted, its heads must come quickly, no body of its is
// read, and it may be pushed out by newer ones.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ImplPtr server, tcp::socket&& socket) : server_(std::move(server)), stream_(std::move(socket)) {}

  ~HttpSession() {
    // The descriptor goes first, so that a paused accept can use it.
    beast::error_code ignored;
    stream_.socket().close(ignored);
    {
      std::lock_guard lock(server_->mutex);
      if (listed_) server_->strangers.erase(*listed_);
      if (known_) server_->sessions.erase(*known_);
    }
    resume_accepting(server_);
  }

  // Ends the connection from the stopping thread, once no I/O thread runs.
  void close_now() { stream_.close(); }

  void run() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

  // Any thread: ends the connection (a stranger pushed out).
  void cut() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

  // Read under the server's mutex by the accept loop: whether the
  // connection waits for a request head, and since when (steady clock).
  std::atomic<bool> awaiting_head{false};
  std::atomic<std::chrono::steady_clock::rep> idle_since{0};
  // Guarded by the server's mutex: the places in its lists.
  std::optional<BridgeServer::Impl::Sessions::iterator> listed_;  // among the strangers
  std::optional<BridgeServer::Impl::Sessions::iterator> known_;   // among all

 private:
  void do_read() {
    parser_.emplace();
    parser_->body_limit(server_->opt.max_body);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(authenticated_ ? std::chrono::steady_clock::duration(kReadTimeout)
                                         : std::chrono::steady_clock::duration(server_->opt.head_timeout));
    idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
    awaiting_head = true;
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    awaiting_head = false;
    if (ec == http::error::end_of_stream) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    // A Content-Length past the limit is refused as soon as the head is read.
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) return;
    const Request& req = parser_->get();
    auto refusal = refuse_peer(req, server_->bound_port);
    if (!refusal && bridge::has_session(req, server_->opt.token)) promote();
    if (parser_->is_done()) return route(parser_->release());
    if (refusal || !authenticated_) {
      // A stranger's body is never read: answer, then close.
      Response res = refusal ? std::move(*refusal) : text_response(req, http::status::unauthorized, "unauthorized");
      res.keep_alive(false);
      draining_ = true;
      return write(std::move(res));
    }
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) return;
    route(parser_->release());
  }

  void refuse_too_large() {
    Request stub;
    stub.version(11);
    stub.keep_alive(false);
    draining_ = true;
    write(text_response(stub, http::status::payload_too_large, "request body too large"));
  }

  // The connection has shown the session: it leaves the strangers.
  void promote() {
    if (authenticated_) return;
    authenticated_ = true;
    std::lock_guard lock(server_->mutex);
    if (listed_) {
      server_->strangers.erase(*listed_);
      listed_.reset();
    }
  }

  void route(Request req) {
    const auto& srv = *server_;
    if (auto refusal = refuse_peer(req, srv.bound_port)) return write(std::move(*refusal));
    const std::string target(req.target());
    const std::string path(bridge::path_of(target));

    // Opening the page with the launch token: set the session cookie and
    // drop the token from the address.
    if (auto offered = bridge::query_param(target, "token"))
      return write(bridge::open_session(req, *offered, srv.opt.token));

    auto refuse = [&](http::status status, std::string text) { write(text_response(req, status, std::move(text))); };
    const bool authenticated = bridge::has_session(req, srv.opt.token);

    if (path == "/bridge") {
      if (!websocket::is_upgrade(req)) return refuse(http::status::bad_request, "expected a WebSocket upgrade");
      if (!authenticated) return refuse(http::status::unauthorized, "unauthorized");
      std::string window = bridge::query_param(target, "window").value_or("main");
      if (window != "main" && window != "widget") return refuse(http::status::bad_request, "unknown window");
      stream_.expires_never();
      // The sessions' handle shares the server's ownership: the I/O they
      // run on lives as long as any of them.
      bridge::start_ws_session(std::shared_ptr<bridge::WsSessions>(server_, &server_->ws_sessions),
                               stream_.release_socket(), std::move(window), std::move(req));
      return;
    }
    if (path.starts_with("/ipc/")) {
      if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "use POST");
      if (!authenticated) return refuse(http::status::unauthorized, "unauthorized");
      return call(req, std::string_view(path).substr(5));
    }
    if (!is_get_or_head(req)) return refuse(http::status::method_not_allowed, "use GET");
    if (path.starts_with("/asset/")) {
      if (!authenticated) return refuse(http::status::unauthorized, "unauthorized");
      return serve_file(std::move(req), path.substr(7));
    }
    write(page_response(req, path));
  }

  void call(Request& req, std::string_view command) {
    auto decoded = bridge::ipc_call(req, command, &server_->router);
    if (auto* refused = std::get_if<Response>(&decoded)) return write(std::move(*refused));
    // The command may take long: no read timeout while it runs.
    stream_.expires_never();
    server_->router.dispatch_text(std::get<Call>(std::move(decoded)),
                             [self = shared_from_this(), version = req.version(), keep_alive = req.keep_alive()](Result<JsonText> r) {
                               auto res = bridge::ipc_answer(version, keep_alive, std::move(r));
                               std::lock_guard lock(self->server_->mutex);
                               if (!self->server_->serving) return;  // stopped: the answer is lost
                               asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                                 self->write(std::move(res));
                               });
                             });
  }

  // /asset: opened (and later read) on the file threads; the answer's head
  // and body pieces are written here.
  void serve_file(Request req, std::string encoded_path) {
    stream_.expires_never();  // the file threads may be busy
    asio::post(server_->file_ioc, [self = shared_from_this(), req = std::move(req), encoded = std::move(encoded_path)] {
      auto file = bridge::open_local_file(req, encoded, self->server_->opt.asset_scope);
      asio::post(self->stream_.get_executor(), [self, file = std::move(file)]() mutable {
        if (!file.body) return self->write(std::move(file.head));
        self->next_piece(std::make_shared<FileSend>(std::move(file.head), std::move(*file.body)));
      });
    });
  }

  // Reads the next piece on a file thread, then writes it here.
  void next_piece(std::shared_ptr<FileSend> send) {
    asio::post(server_->file_ioc, [self = shared_from_this(), send] {
      const uint64_t left = send->body.length - send->sent;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, send->buf.size()));
      size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(send->body.fd.get(), send->buf.data() + got, want - got,
                            static_cast<off_t>(send->body.offset + send->sent + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // an error, or the file shrank: the promised length cannot be kept
        got += static_cast<size_t>(n);
      }
      asio::post(self->stream_.get_executor(), [self, send, ok = got == want, want] { self->write_piece(send, ok, want); });
    });
  }

  void write_piece(const std::shared_ptr<FileSend>& send, bool ok, size_t n) {
    if (!ok) return abort();
    send->res.body().data = send->buf.data();
    send->res.body().size = n;
    send->res.body().more = send->sent + n < send->body.length;
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, send->sr, [self = shared_from_this(), send, n](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return;
      send->sent += n;
      if (!send->sr.is_done()) return self->next_piece(send);
      self->after_write(!send->res.keep_alive());
    });
  }

  // The answer cannot be finished: the connection ends.
  void abort() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void write(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    bool close = !sp->keep_alive();
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, close](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->after_write(close);
    });
  }

  void after_write(bool close) {
    if (close) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // After a refused body the client may still be sending: read and drop
      // the rest, so that closing does not reset the connection before the
      // client has read our answer.
      if (draining_) drain();
      return;
    }
    do_read();
  }

  void drain() {
    stream_.expires_after(std::chrono::seconds(5));
    auto buf = std::make_shared<std::array<char, 65536>>();
    stream_.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  ImplPtr server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool draining_ = false;
  bool authenticated_ = false;
};

// A connection ended: if accepting waits for a free descriptor, it goes on.
void do_accept(const ImplPtr& impl);
void resume_accepting(const ImplPtr& impl) {
  if (impl->stopped || !impl->accept_paused.exchange(false)) return;
  asio::post(impl->acceptor.get_executor(), [impl] { impl->accept_pause.cancel(); });
}

// Under the server's mutex: the oldest stranger still waiting for a head,
// taken off the list, or none. Every session looked at is kept alive in
// `looked_at` until the caller has let go of the mutex: the last owner's
// destructor takes the mutex too.
std::shared_ptr<HttpSession> take_oldest_idle_stranger(BridgeServer::Impl& impl,
                                                       std::vector<std::shared_ptr<HttpSession>>& looked_at) {
  for (auto it = impl.strangers.begin(); it != impl.strangers.end(); ++it) {
    auto session = it->lock();
    if (!session) continue;  // ending: its destructor takes it off
    looked_at.push_back(session);
    if (session->awaiting_head) {
      session->listed_.reset();
      impl.strangers.erase(it);
      return session;
    }
  }
  return nullptr;
}

// Under the server's mutex: a connection about to be cut no longer counts.
void forget(BridgeServer::Impl& impl, HttpSession& session) {
  if (session.listed_) impl.strangers.erase(*session.listed_);
  if (session.known_) impl.sessions.erase(*session.known_);
  session.listed_.reset();
  session.known_.reset();
}

// Under the server's mutex: the connection, stranger or not, that has
// waited longest for its next request head (a stranger waits for its first
// from the moment it was accepted), taken off the lists; none when every
// connection is busy. (As for strangers, the sessions looked at are kept in
// `looked_at`.)
std::shared_ptr<HttpSession> take_longest_idle(BridgeServer::Impl& impl,
                                               std::vector<std::shared_ptr<HttpSession>>& looked_at) {
  std::shared_ptr<HttpSession> chosen;
  auto since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  for (const auto& weak : impl.sessions) {
    auto session = weak.lock();
    if (!session) continue;
    looked_at.push_back(session);
    if (session->awaiting_head && session->idle_since < since) {
      since = session->idle_since;
      chosen = session;
    }
  }
  if (chosen) forget(impl, *chosen);
  return chosen;
}

// Counts a new connection, pushing out the oldest idle stranger when there
// are already too many strangers (false when none can go: the new
// connection is then dropped), and the longest idle connection when there
// are already too many connections. When every connection is busy the new
// one is let in all the same: busy ones end with their answers, and running
// out of descriptors is handled where accepting fails.
bool admit(BridgeServer::Impl& impl, const std::shared_ptr<HttpSession>& session) {
  std::vector<std::shared_ptr<HttpSession>> looked_at;
  std::vector<std::shared_ptr<HttpSession>> evicted;
  bool admitted = true;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.strangers.size() >= std::max<size_t>(1, impl.opt.max_unauthenticated)) {
      auto stranger = take_oldest_idle_stranger(impl, looked_at);
      admitted = stranger != nullptr;
      if (stranger) {
        forget(impl, *stranger);
        evicted.push_back(std::move(stranger));
      }
    }
    if (admitted && impl.sessions.size() >= std::max<size_t>(1, impl.opt.max_connections)) {
      if (auto idle = take_longest_idle(impl, looked_at)) evicted.push_back(std::move(idle));
    }
    if (admitted) {
      session->listed_ = impl.strangers.insert(impl.strangers.end(), session);
      session->known_ = impl.sessions.insert(impl.sessions.end(), session);
    }
  }
  for (const auto& e : evicted) e->cut();
  return admitted;
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

bool connection_waiting(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Runs on the acceptor's strand, as does the close in `stop`.
void do_accept(const ImplPtr& impl) {
  impl->acceptor.async_accept(asio::make_strand(impl->ioc), [impl](beast::error_code ec, tcp::socket socket) {
    if (impl->stopped || !impl->acceptor.is_open()) return;
    if (ec) {
      if (!out_of_descriptors(ec)) return do_accept(impl);
      // The kernel finds no descriptor before it looks for a connection: with
      // none waiting, there is nothing to make room for yet.
      if (!connection_waiting(impl->acceptor)) {
        impl->acceptor.async_wait(tcp::acceptor::wait_read, [impl](beast::error_code ec) {
          if (impl->stopped || ec == asio::error::operation_aborted) return;
          do_accept(impl);
        });
        return;
      }
      // Out of descriptors: free the one held by the longest idle connection
      // and wait for a connection to end (or a short while) rather than
      // retry at once; the pending connections wait in the listen queue
      // meanwhile.
      std::vector<std::shared_ptr<HttpSession>> looked_at;
      std::shared_ptr<HttpSession> evicted;
      {
        std::lock_guard lock(impl->mutex);
        evicted = take_longest_idle(*impl, looked_at);
      }
      impl->accept_paused = true;
      impl->accept_pause.expires_after(kAcceptPause);
      impl->accept_pause.async_wait([impl](beast::error_code) {
        impl->accept_paused = false;
        do_accept(impl);
      });
      if (evicted) evicted->cut();
      return;
    }
    // Replies and events are small frames: send them at once rather than
    // waiting for the page's acknowledgement of the previous one.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(impl, std::move(socket));
    if (admit(*impl, session)) session->run();
    session.reset();
    do_accept(impl);
  });
}

}  // namespace bridge_io

using bridge_io::do_accept;

BridgeServer::BridgeServer(App& app, Router& router, BridgeOptions options)
    : impl_(std::make_shared<Impl>(app, router, std::move(options))) {
  if (impl_->opt.token.empty()) impl_->opt.token = make_token();
}

BridgeServer::~BridgeServer() { stop(); }

uint16_t BridgeServer::start() {
  auto& a = impl_->acceptor;
  auto bind_to = [&](uint16_t port) -> bool {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    if (a.is_open()) a.close(ec);
    a.open(ep.protocol(), ec);
    if (ec) return false;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return false;
    a.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  if (!(impl_->opt.preferred_port != 0 && bind_to(impl_->opt.preferred_port)) && !bind_to(0))
    throw std::runtime_error("could not listen on 127.0.0.1");
  impl_->bound_port = a.local_endpoint().port();
  impl_->work.emplace(impl_->ioc.get_executor());
  do_accept(impl_);
  for (int i = 0; i < std::max(1, impl_->opt.threads); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
    pthread_setname_np(impl_->threads.back().native_handle(), "bridge-io");  // for debuggers and tests
  }
  impl_->file_work.emplace(impl_->file_ioc.get_executor());
  for (int i = 0; i < bridge_io::kFileThreads; ++i) {
    impl_->file_threads.emplace_back([impl = impl_.get()] { impl->file_ioc.run(); });
    pthread_setname_np(impl_->file_threads.back().native_handle(), "bridge-file");
  }
  return impl_->bound_port;
}

void BridgeServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  if (impl_->threads.empty()) return;  // never started
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get(), &closed] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_pause.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->ws_sessions.close_all();
  impl_->ws_sessions.wait_until_closed();
  // Plain HTTP connections are cut: an /ipc call still running loses its
  // answer.
  {
    std::lock_guard lock(impl_->mutex);
    impl_->serving = false;
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->file_work.reset();
  impl_->file_ioc.stop();
  for (auto& t : impl_->file_threads) t.join();
  impl_->file_threads.clear();

  // No thread serves any more. Every connection still open is closed here
  // and what was pending runs to its end on this thread, so that no handler
  // (each holds the server) is left behind in a stopped queue.
  std::vector<std::shared_ptr<bridge_io::HttpSession>> open;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& weak : impl_->sessions)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  for (const auto& s : open) s->close_now();
  open.clear();
  impl_->ioc.restart();
  impl_->file_ioc.restart();
  while (impl_->file_ioc.poll() + impl_->ioc.poll() > 0) {
  }
}

uint16_t BridgeServer::port() const { return impl_->bound_port; }
const std::string& BridgeServer::token() const { return impl_->opt.token; }
std::string BridgeServer::launch_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/?token=" + impl_->opt.token;
}
size_t BridgeServer::open_sessions() const { return impl_->ws_sessions.open_count(); }

}  // namespace sonvale
