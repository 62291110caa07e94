// Small synchronous clients for the loopback bridge, for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sonvale::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection. `headers` may override Host.
HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// A command called over `POST /ipc/<cmd>` with the running program's token;
// `args` is the call's JSON text.
HttpReply ipc_request(uint16_t port, const std::string& token, const std::string& cmd, const std::string& args = "{}");

class WsClient {
 public:
  // Connects to /bridge?window=<window>; throws with the HTTP status on refusal.
  WsClient(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers);
  ~WsClient();
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next message, or none after the timeout (or when the peer closed).
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the message `read` gave last came in a binary frame.
  bool last_binary() const;
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The failed WebSocket handshake's HTTP status, or 101 when it succeeded.
int ws_handshake_status(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers);

// "/asset/" and the path with every byte but letters, digits and ". - _"
// percent-encoded, as the page asks for a recording.
std::string asset_url(const std::string& path);

}  // namespace sonvale::testing
