/*
 * Blocking HTTP and WebSocket helpers that talk to a server on 127.0.0.1. Each plain request opens
 * its own connection, and the IPC call and the handshake probe both go through that one path. The
 * WebSocket client keeps one stream and one receive buffer for its whole life. It writes
 * synchronously, but reads by running its io_context for a limited time, so that a silent peer
 * cannot block a test. Once a read fails or times out, the client counts as closed and later reads
 * return nothing.
 */
#include "support/bridge_client.h"

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdio>
#include <future>
#include <stdexcept>

namespace sonvale::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HttpReply ipc_request(uint16_t port, const std::string& token, const std::string& cmd, const std::string& args) {
  return http_request(port, "POST", "/ipc/" + cmd, {{"Authorization", "Bearer " + token}}, args);
}

HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Applied after the default Host, and set replaces a field of the same name, so a caller's Host
  // wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  beast::error_code wec;
  http::write(stream, req, wec);  // a refused body may cut the write short; the answer still counts
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 1 GiB, since Beast's own default limit would fail the read of a large
  // answer.
  parser.body_limit(1u << 30);
  beast::error_code ec;
  http::read(stream, buf, parser, ec);
  HttpReply out;
  if (ec && ec != http::error::end_of_stream) throw std::runtime_error("http read: " + ec.message());
  auto res = parser.release();
  out.status = res.result_int();
  // Names are lower-cased so that callers can look them up in one spelling. A repeated header
  // keeps only its last value, because each one overwrites the map entry.
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  // Kept from one message to the next, as a browser keeps its receive
  // buffers: a large answer is not read into a buffer grown step by step.
  beast::flat_buffer buf;
  // Set by a failed or timed-out read. It stops further reads and the destructor's closing
  // handshake.
  bool closed = false;
  bool last_binary = false;
};

namespace {
void decorate(websocket::stream<beast::tcp_stream>& ws, uint16_t port, const std::map<std::string, std::string>& headers) {
  // The stream stores this function and runs it while building the upgrade request, so port and
  // headers are captured by value and it must be installed before the handshake.
  ws.set_option(websocket::stream_base::decorator([port, headers](websocket::request_type& req) {
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}
}  // namespace

WsClient::WsClient(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers)
    : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Browsers send without Nagle's delay; a large frame would otherwise wait
  // for the server's delayed acknowledgement.
  beast::get_lowest_layer(impl_->ws).socket().set_option(tcp::no_delay(true));
  // Pages take whatever the bridge sends: a large library's listing runs
  // past Beast's 16 MB default.
  impl_->ws.read_message_max(0);
  decorate(impl_->ws, port, headers);
  websocket::response_type res;
  beast::error_code ec;
  // The response is passed in so that a refused upgrade still yields its HTTP status for the
  // exception.
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) throw std::runtime_error("handshake refused: " + std::to_string(res.result_int()));
}

WsClient::~WsClient() {
  beast::error_code ec;
  // The closing handshake needs a working stream, so it is skipped after a failed or cancelled
  // read. The error_code overload keeps a failure here from throwing out of the destructor.
  if (!impl_->closed) impl_->ws.close(websocket::close_code::normal, ec);
}

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

bool WsClient::last_binary() const { return impl_->last_binary; }

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  beast::flat_buffer& buf = impl_->buf;
  // Drops the previous message but keeps the allocated memory.
  buf.consume(buf.size());
  std::optional<std::string> out;
  bool done = false;
  // The handler refers to locals of this call, so read must not return before it has run. Both
  // paths below ensure that.
  impl_->ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (ec) {
      impl_->closed = true;
      return;
    }
    out = beast::buffers_to_string(buf.data());
    impl_->last_binary = impl_->ws.got_binary();
  });
  // An io_context that ran out of work stays stopped, and without a restart the next run would
  // return at once.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Timed out: cancel the read and let it finish.
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->ioc.restart();
    impl_->ioc.run();
    impl_->closed = true;  // a cancelled read leaves the stream unusable
    return std::nullopt;
  }
  return out;
}

bool WsClient::closed() const { return impl_->closed; }

int ws_handshake_status(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers) {
  // A hand-written upgrade request sent over plain HTTP. The caller's headers are merged last and
  // can replace these under the same spelling, for instance to try another version.
  std::map<std::string, std::string> h = {{"Connection", "Upgrade"},
                                          {"Upgrade", "websocket"},
                                          {"Sec-WebSocket-Version", "13"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const auto& [k, v] : headers) h[k] = v;
  return http_request(port, "GET", target, h).status;
}

std::string asset_url(const std::string& path) {
  std::string out = "/asset/";
  // Bytes are taken as unsigned, so the ctype call stays in range and 0xC3 prints as %C3. A slash
  // is encoded too: "a b/c" becomes "/asset/a%20b%2Fc".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace sonvale::testing
