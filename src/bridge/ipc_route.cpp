/*
 * Translates between HTTP and router calls: `ipc_call` builds a call from a request, and
 * `ipc_answer` turns the finished result into a response. The second needs just the HTTP version
 * and the keep-alive flag, so the request need not outlive the call.
 */
#include "bridge/ipc_route.h"

#include "bridge/assets.h"
#include "bridge/messages.h"
#include "core/text_util.h"

namespace sonvale::bridge {

std::variant<Call, Response> ipc_call(Request& req, std::string_view encoded_command, const Router* router) {
  Call call;
  call.name = assets::percent_decode(encoded_command);
  call.window = "main";
  // Any other window name is no error; the call stays with "main".
  if (auto w = query_param(req.target(), "window"); w && (*w == "main" || *w == "widget")) call.window = *w;
  const std::string type = text::ascii_lower(req[http::field::content_type]);
  if (type.starts_with("application/octet-stream")) {
    call.args = nullptr;
    call.raw_body = std::move(req.body());
    // Moving the body out leaves the header fields intact. Of a repeated header the last value
    // stays.
    for (const auto& f : req) call.headers[text::ascii_lower(f.name_string())] = std::string(f.value());
    return call;
  }
  const std::string& body = req.body();
  bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
  Json args = Json::object();
  if (!blank) {
    std::string why;
    auto parsed = try_parse_json(body, &why);
    if (!parsed)
      return json_response(req, http::status::bad_request, Json(why == kJsonTooDeep ? why : "invalid JSON body"));
    args = std::move(*parsed);
  }
  if (args.is_null()) args = Json::object();
  if (!args.is_object())
    return json_response(req, http::status::bad_request, Json("the body must be a JSON object of arguments"));
  call.args = std::move(args);
  // Reads the text again, since the parsed value no longer shows repeats. `call.name` must be set
  // by now: it selects the arguments to watch.
  if (router && !blank) note_repeated_keys(body, ArgsAt::Whole, *router, call);
  return call;
}

Response ipc_answer(unsigned version, bool keep_alive, Result<JsonText> result) {
  Request stub;
  stub.version(version);
  stub.keep_alive(keep_alive);
  if (!result.has_value()) return json_response(stub, http::status::bad_request, result.error().value());
  return text_response(stub, http::status::ok, std::move(result.value().text), "application/json");
}

}  // namespace sonvale::bridge
