/*
 * Cuts request targets and Cookie headers apart and builds the plain answers. The lookups scan
 * left to right and stop at the first match, so a repeated name yields its first value, while the
 * removal goes through the whole query. JSON answers are serialized, then built as text ones.
 */
#include "bridge/request.h"

namespace sonvale::bridge {

// Without a '?', find gives npos and substr keeps the whole target. The view points into the
// caller's text, which must outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // A name without '=' is present but empty: in "a&b=1", a gives "", not none.
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string without_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view query = target.substr(q + 1);
  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Repeats go too: "/p?t=1&x=2&t" without t becomes "/p?x=2".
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
    // Only the first '=' splits, so a value may contain more; a part without one is passed over.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

Response text_response(const Request& req, http::status status, std::string body, std::string type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Comes after the body is set, since Content-Length is taken from its size.
  res.prepare_payload();
  return res;
}

// The default error handler would throw on ill-formed UTF-8.
std::string wire_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Response json_response(const Request& req, http::status status, const Json& value) {
  return text_response(req, status, wire_json(value), "application/json");
}

}  // namespace sonvale::bridge
