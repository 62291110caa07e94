#include "cloud/endpoints.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "cloud/client.h"
#include "cloud/deepgram.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/text_util.h"

namespace sonvale::cloud {

namespace {

// "scheme://host[:port]" of a ws(s) address, or none when it does not parse.
// The URL parser only knows http(s), so the scheme is swapped for parsing.
std::optional<std::string> socket_origin(std::string_view url) {
  std::string s(text::trim(url));
  const std::string lower = text::ascii_lower(s);
  std::string scheme;
  if (lower.starts_with("wss://")) {
    scheme = "wss";
    s = "https" + s.substr(3);
  } else if (lower.starts_with("ws://")) {
    scheme = "ws";
    s = "http" + s.substr(2);
  } else {
    return std::nullopt;
  }
  auto p = http::parse_url(s);
  if (!p || p->host.empty() || p->port == 0) return std::nullopt;
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  const uint16_t default_port = scheme == "wss" ? 443 : 80;
  std::string out = scheme + "://" + host;
  if (p->port != default_port) out += ":" + std::to_string(p->port);
  if (scheme == "ws" && !http::is_loopback_host(p->host)) return std::nullopt;
  return out;
}

// The secure socket address on the host of an https base.
std::string socket_origin_of(std::string_view https_base) {
  auto p = http::parse_url(https_base);
  if (!p) return {};
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  std::string out = "wss://" + host;
  if (p->port != 0 && p->port != 443) out += ":" + std::to_string(p->port);
  return out;
}

std::string pick(const std::function<const char*(const char*)>& env, const char* var, std::string fallback,
                 std::vector<std::string>& warnings) {
  const char* v = env(var);
  if (!v || text::trim(v).empty()) return fallback;
  if (auto origin = socket_origin(v)) return *origin;
  // The value itself is not repeated: it may carry a user name or a key.
  warnings.push_back(std::string("[cloud] ") + var +
                     " ignored: it must be a wss:// address, or ws:// to this computer");
  return fallback;
}

}  // namespace

ServiceEndpoints resolve_service_endpoints(const std::function<const char*(const char*)>& env,
                                           std::vector<std::string>& warnings) {
  ServiceEndpoints e;
  e.cloud_stream = pick(env, kStreamBaseVar, socket_origin_of(kDefaultApiBase), warnings);
  e.deepgram_stream = pick(env, kDeepgramStreamBaseVar, socket_origin_of(deepgram::kDefaultBase), warnings);
  e.account_page = endpoint(api_base(), "/account").value_or(std::string(kDefaultApiBase) + "/account");
  return e;
}

ServiceEndpoints service_endpoints_from_environment() {
  std::vector<std::string> warnings;
  auto e = resolve_service_endpoints([](const char* name) { return environment::lookup(name); }, warnings);
  for (const auto& w : warnings) std::cerr << w << "\n";
  return e;
}

}  // namespace sonvale::cloud
