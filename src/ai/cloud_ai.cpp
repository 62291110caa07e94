/*
 * Builds the service's addresses, turns HTTP statuses into its error texts and runs one blocking
 * completion. `complete_text` checks the endpoint before it sends anything, posts a single user
 * message, and judges the answer in a fixed order: transport, status, body, JSON. Each failure
 * leaves as one of the coded texts, so callers never see a raw transport or parser message.
 */
#include "ai/cloud_ai.h"

#include <fmt/format.h>

#include <cstdlib>

#include "ai/stream.h"
#include "cloud/client.h"
#include "core/json.h"
#include "core/text_util.h"

namespace sonvale::ai::cloud_ai {

std::string base_url() {
  // One reading of SONVALE_API_BASE for every user of the service.
  return fmt::format("{}/v1/ai", strip_trailing_slashes(cloud::api_base()));
}

std::string orv_url(std::string_view base) {
  std::string b = strip_trailing_slashes(base);
  constexpr std::string_view suffix = "/v1/ai";
  if (b.ends_with(suffix))
    b.resize(b.size() - suffix.size());
  return fmt::format("{}/v1/orv", b);
}

std::string error_message(uint16_t status) {
  std::string_view code;
  switch (status) {
    case 401: code = "unauthorized"; break;
    case 402: code = "no_credits"; break;
    case 413: code = "too_large"; break;
    case 429: code = "busy"; break;
    case 502:
    case 503: code = "unavailable"; break;
    // Statuses without a case of their own, such as 500 or 404, share this code, so `code` is set
    // on every path.
    default: code = "failed"; break;
  }
  return fmt::format("cloud_ai_error:{}", code);
}

std::string error_message_with_body(uint16_t status, std::string_view body) {
  if (status == 503) return is_cloud_paused(body) ? "cloud_ai_error:paused" : "cloud_ai_error:unavailable";
  return error_message(status);
}

Result<std::string> complete_text(const std::string& base, const std::string& token, const std::string& prompt,
                                  uint32_t max_tokens, const Abandon& abandon) {
  const Error unavailable("cloud_ai_error:unavailable");
  const std::string endpoint = fmt::format("{}/messages", strip_trailing_slashes(base));
  // Tested before the request exists, so the token is not put into a header for an endpoint that
  // is refused.
  if (!http::credentials_allowed(endpoint)) return unavailable;

  SortedJson body = SortedJson::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = SortedJson::array({SortedJson{{"content", prompt}, {"role", "user"}}});
  body["model"] = kModel;
  body["output_config"] = SortedJson{{"effort", "low"}};

  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Authorization", fmt::format("Bearer {}", token), true},
                 {"anthropic-version", "2023-06-01", false},
                 json_content_type()};
  // With the default handler `dump` throws on invalid UTF-8. Here bad bytes in the prompt become
  // replacement characters and the request still goes out.
  req.body = body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  req.timeout = std::chrono::seconds(30);
  req.redirects = http::same_origin_redirects();

  // The callback holds `abandon` by reference, which works because the transfer is a local that
  // ends before this function does.
  http::Transfer t(std::move(req), [&abandon] { return abandon.due(); });
  if (!t.start()) return unavailable;
  std::string text;
  // The read result is kept but not acted on yet: the status comes first, so a 429 whose body
  // breaks off is still reported as "busy".
  const bool read = t.read_to_end(text);
  if (t.status() < 200 || t.status() > 299) return Error(error_message_with_body(t.status(), read ? text : ""));
  if (!read) return unavailable;
  auto parsed = try_parse_json(text);
  if (!parsed) return unavailable;
  const Json& answer = *parsed;
  std::string out;
  // An answer of another shape is no error: without text blocks the result is a successful empty
  // string, which callers must expect.
  if (answer.is_object()) {
    auto content = answer.find("content");
    if (content != answer.end() && content->is_array()) {
      // Text blocks are joined in order with nothing between them: "ab" and "c" give "abc". Blocks
      // of other types are skipped.
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto txt = block.find("text");
        if (type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "text" &&
            txt != block.end() && txt->is_string())
          out += txt->get_ref<const std::string&>();
      }
    }
  }
  return out;
}

}  // namespace sonvale::ai::cloud_ai
