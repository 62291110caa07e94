#include "bridge/server.h"

#include <pthread.h>

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <future>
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

struct BridgeServer::Impl {
  Impl(App& a, Router& r, BridgeOptions o)
      : app(a), router(r), opt(std::move(o)), ws_sessions(r, a.events(), opt.max_body) {}

  App& app;
  Router& router;
  BridgeOptions opt;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  bridge::WsSessions ws_sessions;
  std::vector<std::thread> threads;
  uint16_t bound_port = 0;
  std::atomic<bool> stopped{false};
};

namespace {

using ImplPtr = std::shared_ptr<BridgeServer::Impl>;

constexpr auto kReadTimeout = std::chrono::seconds(30);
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
  res.set(http::field::cache_control, asset->key.rfind("/assets/", 0) == 0 ? "max-age=31536000, immutable" : "no-cache");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::get) res.body() = std::move(asset->body);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(asset->body.size());
  return res;
}

bool is_get_or_head(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

// One HTTP connection: reads requests one after the other, checks them and
// hands each to its route; an upgrade to /bridge leaves for a WebSocket
// session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ImplPtr server, tcp::socket&& socket) : server_(std::move(server)), stream_(std::move(socket)) {}

  void run() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    parser_.emplace();
    parser_->body_limit(server_->opt.max_body);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec == http::error::body_limit) {
      Request stub;
      stub.version(11);
      stub.keep_alive(false);
      draining_ = true;
      return write(text_response(stub, http::status::payload_too_large, "request body too large"));
    }
    if (ec) return;
    route(parser_->release());
  }

  void route(Request req) {
    const auto& srv = *server_;
    if (!bridge::host_allowed(req, srv.bound_port)) return write(text_response(req, http::status::forbidden, "forbidden host"));
    if (!bridge::origin_allowed(req, srv.bound_port))
      return write(text_response(req, http::status::forbidden, "forbidden origin"));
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
    if (path.rfind("/ipc/", 0) == 0) {
      if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "use POST");
      if (!authenticated) return refuse(http::status::unauthorized, "unauthorized");
      return call(req, std::string_view(path).substr(5));
    }
    if (!is_get_or_head(req)) return refuse(http::status::method_not_allowed, "use GET");
    if (path.rfind("/asset/", 0) == 0) {
      if (!authenticated) return refuse(http::status::unauthorized, "unauthorized");
      return write(bridge::local_file_response(req, std::string_view(path).substr(7), srv.opt.asset_scope));
    }
    write(page_response(req, path));
  }

  void call(Request& req, std::string_view command) {
    auto decoded = bridge::ipc_call(req, command);
    if (auto* refused = std::get_if<Response>(&decoded)) return write(std::move(*refused));
    // The command may take long: no read timeout while it runs.
    stream_.expires_never();
    server_->router.dispatch(std::get<Call>(std::move(decoded)),
                             [self = shared_from_this(), version = req.version(), keep_alive = req.keep_alive()](Result<Json> r) {
                               asio::post(self->stream_.get_executor(), [self, res = bridge::ipc_answer(version, keep_alive, r)]() mutable {
                                 self->write(std::move(res));
                               });
                             });
  }

  void write(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    bool close = !sp->keep_alive();
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, close](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (close) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // After a refused body the client may still be sending: read and drop
        // the rest, so that closing does not reset the connection before the
        // client has read our answer.
        if (self->draining_) self->drain();
        return;
      }
      self->do_read();
    });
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
};

// Runs on the acceptor's strand, as does the close in `stop`.
void do_accept(const ImplPtr& impl) {
  impl->acceptor.async_accept(asio::make_strand(impl->ioc), [impl](beast::error_code ec, tcp::socket socket) {
    if (impl->stopped || !impl->acceptor.is_open()) return;
    if (!ec) {
      // Replies and events are small frames: send them at once rather than
      // waiting for the page's acknowledgement of the previous one.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(impl, std::move(socket))->run();
    }
    do_accept(impl);
  });
}

}  // namespace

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
  return impl_->bound_port;
}

void BridgeServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  if (impl_->threads.empty()) return;  // never started
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get(), &closed] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->ws_sessions.close_all();
  impl_->ws_sessions.wait_until_closed();
  // Plain HTTP connections are cut: an /ipc call still running loses its
  // answer.
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

uint16_t BridgeServer::port() const { return impl_->bound_port; }
const std::string& BridgeServer::token() const { return impl_->opt.token; }
std::string BridgeServer::launch_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/?token=" + impl_->opt.token;
}
size_t BridgeServer::open_sessions() const { return impl_->ws_sessions.open_count(); }

}  // namespace sonvale
