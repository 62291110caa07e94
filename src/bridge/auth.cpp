/*
 * Checks requests by comparing header text exactly, and covers the session token from creation to
 * check. `open_session` trades a token offered in the page address for a cookie, and `has_session`
 * accepts that cookie or a bearer header afterwards. No state is kept: the caller passes token and
 * port each time.
 */
#include "bridge/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace sonvale::bridge {

namespace {

constexpr const char* kCookieName = "sonvale_session";

bool secure_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be ruled
  // out first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool host_allowed(const Request& req, uint16_t port) {
  auto host = req[http::field::host];
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool origin_allowed(const Request& req, uint16_t port) {
  auto it = req.find(http::field::origin);
  // A request without an Origin passes; an Origin of "null" does not.
  if (it == req.end()) return true;
  const std::string p = std::to_string(port);
  auto o = it->value();
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

bool has_session(const Request& req, std::string_view token) {
  if (auto it = req.find(http::field::authorization); it != req.end()) {
    std::string_view v = it->value();
    // A wrong bearer token does not end the check: the cookie may still match.
    if (v.starts_with("Bearer ") && secure_equals(v.substr(7), token)) return true;
  }
  if (auto it = req.find(http::field::cookie); it != req.end()) {
    if (auto c = cookie_value(it->value(), kCookieName); c && secure_equals(*c, token)) return true;
  }
  return false;
}

Response open_session(const Request& req, std::string_view offered, std::string_view token) {
  if (!secure_equals(offered, token)) return text_response(req, http::status::unauthorized, "bad token");
  Response res{http::status::see_other, req.version()};
  res.set(http::field::location, without_param(req.target(), "token"));
  res.set(http::field::set_cookie,
          std::string(kCookieName) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace sonvale::bridge

namespace sonvale {

std::string make_token() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no randomness for the session token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first: 0xa7 gives "a7", so 16 bytes give 32 characters.
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace sonvale
