#include "bridge/server.h"

#include <utility>  // before Asio: its headers use std::exchange

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge/assets.h"
#include "core/app.h"
#include "core/router.h"

namespace sonvale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr const char* kCookieName = "sonvale_session";
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; media-src 'self' blob:; "
    "worker-src 'self' blob:; connect-src 'self' ws://127.0.0.1:* ws://localhost:* wss: https:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

bool secure_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Value of one query parameter (undecoded), or none.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The target without the one query parameter `name`.
std::string without_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view query = target.substr(q + 1);
  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) != name) {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out.empty() ? "/" : out;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Json reply_frame(const Json& id, const Result<Json>& r) {
  Json out = Json::object();
  out["id"] = id;
  if (r.has_value())
    out["ok"] = r.value();
  else
    out["err"] = r.error().value();
  return out;
}

}  // namespace

std::string make_token() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no randomness for the session token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  App& app;
  Router& router;
  BridgeOptions opt;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t bound_port = 0;
  std::atomic<bool> stopped{false};

  // Open WebSocket sessions, so that stop() can close them.
  std::mutex sessions_mu;
  std::set<std::shared_ptr<void>> sessions;

  Impl(App& a, Router& r, BridgeOptions o) : app(a), router(r), opt(std::move(o)) {}

  bool host_ok(const http::request<http::string_body>& req) const {
    auto host = req[http::field::host];
    const std::string p = std::to_string(bound_port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }
  bool origin_ok(const http::request<http::string_body>& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    const std::string p = std::to_string(bound_port);
    auto o = it->value();
    return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
  }
  bool authenticated(const http::request<http::string_body>& req) const {
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      std::string_view v = it->value();
      if (v.substr(0, 7) == "Bearer " && secure_equals(v.substr(7), opt.token)) return true;
    }
    if (auto it = req.find(http::field::cookie); it != req.end()) {
      if (auto c = cookie_value(it->value(), kCookieName); c && secure_equals(*c, opt.token)) return true;
    }
    return false;
  }
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using ImplPtr = std::shared_ptr<BridgeServer::Impl>;

Response text_response(const Request& req, http::status status, std::string body,
                       std::string type = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, const Json& value) {
  return text_response(req, status, value.dump(-1, ' ', false, Json::error_handler_t::replace),
                       "application/json");
}

// ---- WebSocket session ----------------------------------------------------

class WsSession : public std::enable_shared_from_this<WsSession>, public EventSink {
 public:
  WsSession(ImplPtr server, tcp::socket&& socket, std::string window)
      : server_(std::move(server)), ws_(std::move(socket)), window_(std::move(window)) {}

  void run(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(server_->opt.max_body);
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void deliver(const std::string& event, const Json& payload) override {
    Json msg = Json::object();
    msg["event"] = event;
    msg["payload"] = payload;
    send(msg.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ws_.is_open())
        self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lk(server_->sessions_mu);
      server_->sessions.insert(shared_from_this());
    }
    server_->app.events().add_sink(std::static_pointer_cast<EventSink>(shared_from_this()));
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // Closed, or a frame the protocol refuses (bad UTF-8, too large): the
      // WebSocket layer has already answered with the matching close code.
      std::lock_guard lk(server_->sessions_mu);
      server_->sessions.erase(shared_from_this());
      return;
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (ws_.got_text())
      on_text(data);
    else
      on_binary(data);
    do_read();
  }

  void send_error(const Json& id, const std::string& text) {
    Json msg = Json::object();
    msg["id"] = id;
    msg["err"] = text;
    send(msg.dump());
  }

  void on_text(const std::string& data) {
    Json msg = Json::parse(data, nullptr, false);
    if (msg.is_discarded()) return send_error(nullptr, "invalid message: not JSON");
    if (!msg.is_object()) return send_error(nullptr, "invalid message: expected a JSON object");
    if (msg.contains("emit")) {
      if (!msg["emit"].is_string()) return send_error(nullptr, "invalid message: `emit` must be a string");
      Json payload = msg.contains("payload") ? msg["payload"] : Json();
      server_->app.events().emit(msg["emit"].get<std::string>(), payload);
      return;
    }
    Json id = msg.contains("id") ? msg["id"] : Json();
    if (!id.is_number_integer() && !id.is_string()) return send_error(nullptr, "invalid message: missing `id`");
    if (!msg.contains("cmd") || !msg["cmd"].is_string())
      return send_error(id, "invalid message: missing `cmd`");
    Call call;
    call.name = msg["cmd"].get<std::string>();
    call.window = window_;
    if (msg.contains("args") && !msg["args"].is_null()) {
      if (!msg["args"].is_object()) return send_error(id, "invalid message: `args` must be an object");
      call.args = msg["args"];
    }
    dispatch(std::move(call), id);
  }

  void on_binary(const std::string& data) {
    if (data.size() < 4) return send_error(nullptr, "invalid message: binary frame too short");
    uint32_t n = static_cast<uint8_t>(data[0]) | (static_cast<uint8_t>(data[1]) << 8) |
                 (static_cast<uint8_t>(data[2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24);
    if (n > data.size() - 4) return send_error(nullptr, "invalid message: header length exceeds the frame");
    Json head = Json::parse(data.substr(4, n), nullptr, false);
    if (head.is_discarded() || !head.is_object()) return send_error(nullptr, "invalid message: bad header");
    Json id = head.contains("id") ? head["id"] : Json();
    if (!id.is_number_integer() && !id.is_string()) return send_error(nullptr, "invalid message: missing `id`");
    if (!head.contains("cmd") || !head["cmd"].is_string()) return send_error(id, "invalid message: missing `cmd`");
    Call call;
    call.name = head["cmd"].get<std::string>();
    call.window = window_;
    call.args = nullptr;
    call.raw_body = data.substr(4 + n);
    if (head.contains("headers") && head["headers"].is_object()) {
      for (auto& [k, v] : head["headers"].items())
        if (v.is_string()) call.headers[lower(k)] = v.get<std::string>();
    }
    dispatch(std::move(call), id);
  }

  void dispatch(Call call, Json id) {
    std::weak_ptr<WsSession> weak = shared_from_this();
    server_->router.dispatch(std::move(call), [weak, id](Result<Json> r) {
      if (auto self = weak.lock()) self->send(reply_frame(id, r).dump(-1, ' ', false, Json::error_handler_t::replace));
    });
  }

  // Thread-safe: queues the text and writes frames one after the other.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->do_write();
    });
  }

  void do_write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->do_write();
    });
  }

  ImplPtr server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // touched only on the stream's executor
};

// ---- HTTP session -----------------------------------------------------------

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
    Request req = parser_->release();
    handle(std::move(req));
  }

  void handle(Request req) {
    auto& srv = *server_;
    if (!srv.host_ok(req)) return write(text_response(req, http::status::forbidden, "forbidden host"));
    if (!srv.origin_ok(req)) return write(text_response(req, http::status::forbidden, "forbidden origin"));
    const std::string target(req.target());
    const std::string path(path_of(target));

    // Opening the page with the launch token: set the session cookie and
    // drop the token from the address.
    if (auto tok = query_param(target, "token")) {
      if (!secure_equals(*tok, srv.opt.token)) return write(text_response(req, http::status::unauthorized, "bad token"));
      Response res{http::status::see_other, req.version()};
      res.set(http::field::location, without_param(target, "token"));
      res.set(http::field::set_cookie, std::string(kCookieName) + "=" + srv.opt.token +
                                           "; Path=/; HttpOnly; SameSite=Strict");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return write(std::move(res));
    }

    if (path == "/bridge") {
      if (!websocket::is_upgrade(req)) return write(text_response(req, http::status::bad_request, "expected a WebSocket upgrade"));
      if (!srv.authenticated(req)) return write(text_response(req, http::status::unauthorized, "unauthorized"));
      std::string window = query_param(target, "window").value_or("main");
      if (window != "main" && window != "widget")
        return write(text_response(req, http::status::bad_request, "unknown window"));
      stream_.expires_never();
      std::make_shared<WsSession>(server_, stream_.release_socket(), window)->run(std::move(req));
      return;
    }

    if (path.rfind("/ipc/", 0) == 0) {
      if (req.method() != http::verb::post) return write(text_response(req, http::status::method_not_allowed, "use POST"));
      if (!srv.authenticated(req)) return write(text_response(req, http::status::unauthorized, "unauthorized"));
      return handle_ipc(std::move(req), path.substr(5));
    }

    if (path.rfind("/asset/", 0) == 0) {
      if (req.method() != http::verb::get && req.method() != http::verb::head)
        return write(text_response(req, http::status::method_not_allowed, "use GET"));
      if (!srv.authenticated(req)) return write(text_response(req, http::status::unauthorized, "unauthorized"));
      return handle_local_file(req, path.substr(7));
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return write(text_response(req, http::status::method_not_allowed, "use GET"));
    auto asset = assets::serve(path);
    if (!asset) return write(text_response(req, http::status::not_found, "not found"));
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
    write(std::move(res));
  }

  void handle_ipc(Request req, std::string command) {
    Call call;
    call.name = assets::percent_decode(command);
    call.window = "main";
    if (auto w = query_param(req.target(), "window"); w && (*w == "main" || *w == "widget")) call.window = *w;
    const std::string type = lower(req[http::field::content_type]);
    if (type.rfind("application/octet-stream", 0) == 0) {
      call.args = nullptr;
      call.raw_body = std::move(req.body());
      for (const auto& f : req)
        call.headers[lower(f.name_string())] = std::string(f.value());
    } else {
      const std::string& body = req.body();
      bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
      Json args = blank ? Json::object() : Json::parse(body, nullptr, false);
      if (args.is_discarded())
        return write(json_response(req, http::status::bad_request, Json("invalid JSON body")));
      if (args.is_null()) args = Json::object();
      if (!args.is_object())
        return write(json_response(req, http::status::bad_request, Json("the body must be a JSON object of arguments")));
      call.args = std::move(args);
    }
    stream_.expires_never();
    auto self = shared_from_this();
    auto version = req.version();
    bool keep_alive = req.keep_alive();
    server_->router.dispatch(std::move(call), [self, version, keep_alive](Result<Json> r) {
      Request stub;
      stub.version(version);
      stub.keep_alive(keep_alive);
      auto res = r.has_value() ? json_response(stub, http::status::ok, r.value())
                               : json_response(stub, http::status::bad_request, r.error().value());
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  void handle_local_file(const Request& req, std::string_view encoded) {
    namespace fs = std::filesystem;
    std::string decoded = assets::percent_decode(encoded);
    fs::path p(decoded);
    std::error_code ec;
    if (!p.is_absolute()) return write(text_response(req, http::status::forbidden, "outside the asset scope"));
    fs::path real = fs::canonical(p, ec);
    if (ec) return write(text_response(req, http::status::not_found, "not found"));
    fs::path scope = fs::weakly_canonical(server_->opt.asset_scope, ec);
    if (ec || scope.empty()) return write(text_response(req, http::status::forbidden, "outside the asset scope"));
    auto rel = real.lexically_relative(scope);
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute())
      return write(text_response(req, http::status::forbidden, "outside the asset scope"));
    if (!fs::is_regular_file(real, ec)) return write(text_response(req, http::status::not_found, "not found"));

    std::ifstream f(real, std::ios::binary);
    if (!f) return write(text_response(req, http::status::not_found, "not found"));
    const uint64_t size = fs::file_size(real, ec);
    uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    bool partial = false;
    if (auto it = req.find(http::field::range); it != req.end()) {
      // "bytes=a-b", "bytes=a-" or "bytes=-n"; several ranges are served whole.
      std::string_view r = it->value();
      if (r.substr(0, 6) == "bytes=" && r.find(',') == std::string_view::npos) {
        r.remove_prefix(6);
        auto dash = r.find('-');
        try {
          if (dash == 0) {
            uint64_t n = std::stoull(std::string(r.substr(1)));
            if (n == 0) throw std::invalid_argument("empty suffix");
            first = n >= size ? 0 : size - n;
          } else if (dash != std::string_view::npos) {
            first = std::stoull(std::string(r.substr(0, dash)));
            if (dash + 1 < r.size()) last = std::min<uint64_t>(last, std::stoull(std::string(r.substr(dash + 1))));
          }
          partial = true;
        } catch (const std::exception&) {
          partial = false;
        }
        if (partial && (first >= size || first > last)) {
          Response res = text_response(req, http::status::range_not_satisfiable, "");
          res.set(http::field::content_range, "bytes */" + std::to_string(size));
          return write(std::move(res));
        }
      }
    }
    std::string body;
    uint64_t len = size == 0 ? 0 : last - first + 1;
    if (req.method() == http::verb::get && len > 0) {
      body.resize(len);
      f.seekg(static_cast<std::streamoff>(first));
      f.read(body.data(), static_cast<std::streamsize>(len));
      body.resize(static_cast<size_t>(f.gcount()));
    }
    Response res{partial ? http::status::partial_content : http::status::ok, req.version()};
    res.set(http::field::content_type, assets::content_type_for(real.string()));
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::cache_control, "no-store");
    if (partial)
      res.set(http::field::content_range,
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(len);
    write(std::move(res));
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

void do_accept(const ImplPtr& impl) {
  impl->acceptor.async_accept(asio::make_strand(impl->ioc), [impl](beast::error_code ec, tcp::socket socket) {
    if (impl->stopped) return;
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
  do_accept(std::shared_ptr<Impl>(impl_));
  for (int i = 0; i < std::max(1, impl_->opt.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  return impl_->bound_port;
}

void BridgeServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  std::set<std::shared_ptr<void>> sessions;
  {
    std::lock_guard lk(impl_->sessions_mu);
    sessions.swap(impl_->sessions);
  }
  for (auto& s : sessions) std::static_pointer_cast<WsSession>(s)->close();
  impl_->work.reset();
  // Give the close frames a moment, then end the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

uint16_t BridgeServer::port() const { return impl_->bound_port; }
const std::string& BridgeServer::token() const { return impl_->opt.token; }
std::string BridgeServer::launch_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/?token=" + impl_->opt.token;
}

}  // namespace sonvale
