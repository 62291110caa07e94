// What the routes read from a request (path, query parameters, cookies) and
// the plain answers they give. Targets are taken as sent: nothing here
// percent-decodes.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace sonvale::bridge {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The target without its query.
std::string_view path_of(std::string_view target);
// One query parameter's value (still encoded), or none.
std::optional<std::string> query_param(std::string_view target, std::string_view name);
// The target without the query parameter `name`; "/" when nothing is left.
std::string without_param(std::string_view target, std::string_view name);
// One cookie's value from a Cookie header, or none.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// An answer that is never cached, kept alive when the request asked so.
Response text_response(const Request& req, http::status status, std::string body,
                       std::string type = "text/plain; charset=utf-8");
// The same with a JSON value (ill-formed UTF-8 in its texts replaced).
Response json_response(const Request& req, http::status status, const Json& value);
// What a value becomes on the wire: compact, ill-formed UTF-8 replaced.
std::string wire_json(const Json& value);

}  // namespace sonvale::bridge
