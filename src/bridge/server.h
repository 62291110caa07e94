// The loopback server between the pages and the back end (127.0.0.1 only):
//
//   GET  /…                      the embedded page (with its security policy)
//   GET  /asset/<encoded path>   a local file inside the asset scope (Range)
//   GET  /bridge?window=<label>  WebSocket: calls, replies and events
//   POST /ipc/<command>          one call with a JSON body (scripts, tests)
//
// Every request must name this server in Host (127.0.0.1:<port> or
// localhost:<port>) and, when it carries an Origin, come from the page's own
// origin; a request that names either twice is refused (400). /bridge, /ipc
// and /asset also need the session: the cookie set when the page was opened
// with ?token=…, or "Authorization: Bearer <token>". The token never appears
// in a log line.
//
// Until a request on it carries the session, a connection is a stranger:
// strangers are few (the oldest idle one gives way to a new one), must send
// each request head within a few seconds, and no body of theirs is read.
// HTTP connections are capped too: at the cap, or when the process runs out
// of descriptors with a connection waiting, the one that has waited longest
// for its next request is closed for the new one; one busy with a call or a
// file is never closed for this. The pages' WebSocket sessions are not
// counted and never closed to make room. Out of descriptors, accepting also
// pauses briefly instead of spinning. /asset files are opened and read on threads of their own and
// sent in pieces of 256 KiB, each read only once the previous one has left,
// so memory stays bounded whatever the range.
//
// The server runs on its own I/O threads; calls go to the router, which runs
// them on the runtime's pools. Sessions are in bridge/ws_session.h, the
// checks in bridge/auth.h, the routes in bridge/*_route.h.
#pragma once

#include <chrono>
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
  // Connections that have not shown the session yet: at most this many (a
  // new one pushes out the oldest that is still waiting for its head), and
  // each request head must arrive within the time-out.
  size_t max_unauthenticated = 32;
  std::chrono::milliseconds head_timeout{5000};
  // HTTP connections (strangers included) kept open at most.
  size_t max_connections = 256;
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
