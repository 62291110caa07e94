// The loopback server between the pages and the back end (127.0.0.1 only):
//
//   GET  /…                      the embedded page (with its security policy)
//   GET  /asset/<encoded path>   a local file inside the asset scope (Range)
//   GET  /bridge?window=<label>  WebSocket: calls, replies and events
//   POST /ipc/<command>          one call with a JSON body (scripts, tests)
//
// Every request must name this server in Host (127.0.0.1:<port> or
// localhost:<port>) and, when it carries an Origin, come from the page's own
// origin. /bridge, /ipc and /asset also need the session: the cookie set when
// the page was opened with ?token=…, or "Authorization: Bearer <token>".
// The token never appears in a log line.
//
// The server runs on its own I/O threads; calls go to the router, which runs
// them on the runtime's pools. Sessions are in bridge/ws_session.h, the
// checks in bridge/auth.h, the routes in bridge/*_route.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sonvale {

class App;
class Router;

struct BridgeOptions {
  uint16_t preferred_port = 0;   // reused when free; 0 = any
  std::string token;             // at least 128 bits of randomness, hex
  std::filesystem::path asset_scope;  // folder the /asset/ route may serve
  size_t max_body = 64u << 20;   // larger requests and messages are refused
  int threads = 2;
};

class BridgeServer {
 public:
  BridgeServer(App& app, Router& router, BridgeOptions options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds and starts serving; returns the port. Throws on failure to bind.
  uint16_t start();
  // Stops accepting, closes the WebSocket sessions (each peer has a short
  // grace to answer the close) and returns once they have ended and the I/O
  // threads are joined. Other connections are cut. Idempotent.
  void stop();

  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string launch_url() const;
  // WebSocket sessions from their upgrade until they end.
  size_t open_sessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sonvale
