// Who may talk to the bridge. Every request must name this server in Host
// (127.0.0.1:<port> or localhost:<port>) and, when it carries an Origin, come
// from the page's own origin: a page from elsewhere, or a name that resolves
// to loopback (DNS rebinding), is refused. What runs something also needs the
// session: the cookie set when the page was opened with ?token=…, or
// "Authorization: Bearer <token>". Tokens are compared in constant time and
// never written to a log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/request.h"

namespace sonvale::bridge {

bool host_allowed(const Request& req, uint16_t port);
bool origin_allowed(const Request& req, uint16_t port);
// The session cookie or the bearer token carries `token`.
bool has_session(const Request& req, std::string_view token);

// The answer to opening a page with `?token=<offered>`: a redirect to the
// same address without the token that sets the session cookie, or 401.
Response open_session(const Request& req, std::string_view offered, std::string_view token);

}  // namespace sonvale::bridge

namespace sonvale {

// A fresh random token (128 bits, hex).
std::string make_token();

}  // namespace sonvale
