// Where the page opens its live-caption sockets and the account page.
//
// The page opens the WebSockets itself, so it needs the addresses the back
// end would use. They are read from the environment once at start-up, like
// the REST bases, so that tests can point both at fakes on this computer.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sonvale::cloud {

struct ServiceEndpoints {
  std::string cloud_stream;     // "wss://host[:port]"; the page appends the path and query
  std::string deepgram_stream;  // likewise
  std::string account_page;     // the maker's account page, https
};

inline constexpr const char* kStreamBaseVar = "SONVALE_STREAM_BASE";
inline constexpr const char* kDeepgramStreamBaseVar = "SONVALE_DEEPGRAM_STREAM_BASE";

// `env` reads a variable (null when unset). An override is taken only as a
// wss:// address, or a plain ws:// one to a loopback host (a test's fake):
// audio and credentials must not cross a network unencrypted. Each refused
// override leaves one line in `warnings` and the default stands.
ServiceEndpoints resolve_service_endpoints(const std::function<const char*(const char*)>& env,
                                           std::vector<std::string>& warnings);

// The same from the process environment, the refusals written to stderr.
ServiceEndpoints service_endpoints_from_environment();

}  // namespace sonvale::cloud
