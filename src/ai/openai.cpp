/*
 * Speaks the chat-completions format for a family of providers. A provider supplies its vendor
 * name, endpoint, key and body to chat_completions::stream, which runs the request with a
 * ChatCompletionsFormat; wrappers such as OpenAiCompat just forward to an inner OpenAi. The format
 * turns each data line into deltas, done or an error, keeps no state between lines, and returns
 * true once the answer has ended.
 */
#include "ai/openai.h"

#include <fmt/format.h>

#include "core/json.h"

namespace sonvale::ai {

namespace {

// A chunk of the stream, read with the types the format allows: every
// member optional (null is absent), a wrong type makes the chunk unreadable.
struct Choice {
  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
};

// Returns false only for a wrong type. An absent member is a success that leaves out untouched, so
// callers can tell absent from empty.
bool read_opt_string(const Json& obj, const char* key, std::optional<std::string>& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// False when the chunk does not fit the format.
bool read_choices(const Json& chunk, std::optional<std::vector<Choice>>& out) {
  if (!chunk.is_object()) return false;
  const Json* choices = member(chunk, "choices");
  // Success with out unset: the chunk is well formed but has nothing to send, and handle_line
  // reads on.
  if (!choices) return true;
  if (!choices->is_array()) return false;
  std::vector<Choice> list;
  list.reserve(choices->size());
  for (const auto& c : *choices) {
    if (!c.is_object()) return false;
    Choice choice;
    if (const Json* d = member(c, "delta")) {
      if (!d->is_object() || !read_opt_string(*d, "content", choice.content)) return false;
    }
    if (!read_opt_string(c, "finish_reason", choice.finish_reason)) return false;
    list.push_back(std::move(choice));
  }
  // Assigned only after every choice has been read, so a misfit in a later choice does not leave a
  // partial list behind.
  out = std::move(list);
  return true;
}

}  // namespace

bool ChatCompletionsFormat::handle_line(std::string_view line, Emitter& out) const {
  auto payload = data_payload(line);
  if (!payload) return false;
  // Compared before parsing, because this end marker is not valid JSON and would be skipped as an
  // unreadable line.
  if (*payload == "[DONE]") {
    out.done();
    return true;
  }
  auto chunk = parse_json_strict(*payload);
  if (!chunk || !chunk->is_object()) return false;
  // A service that fails mid-answer says so in the stream; passing over it
  // would make a failed answer look like an empty success.
  if (const Json* err = member(*chunk, "error")) {
    out.error(fmt::format("{} stream error: {}", vendor(), stream_error_message(*err)));
    return true;
  }
  std::optional<std::vector<Choice>> choices;
  if (!read_choices(*chunk, choices) || !choices) return false;
  for (auto& c : *choices) {
    // A chunk may hold both text and a finish reason, so the text goes first: "Hi" with "stop"
    // gives a delta, then done. An empty finish reason ends the answer too, as only its presence
    // is tested.
    if (c.content && !c.content->empty()) out.delta(std::move(*c.content));
    if (c.finish_reason) {
      out.done();
      return true;
    }
  }
  return false;
}

namespace chat_completions {

std::string request_body(const ChatRequest& request, const std::string& model, bool deepseek) {
  SortedJson body = SortedJson::object();
  body["max_tokens"] = request.max_tokens;
  body["messages"] = SortedJson::array({
      SortedJson{{"content", request.system}, {"role", "system"}},
      SortedJson{{"content", request.user}, {"role", "user"}},
  });
  body["model"] = model;
  body["stream"] = true;
  body["temperature"] = SortedJson(f32_widened_json(request.temperature));
  // Sent only on request, since the other services of the family do not get this field.
  if (deepseek) body["thinking"] = SortedJson{{"type", "disabled"}};
  return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Status stream(const std::string& vendor, const std::string& endpoint, const std::string& api_key,
              std::string body, EventSender& events, const CancelReceiver& cancel, const Abandon& abandon) {
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  // The key is put in as given; an empty one is not caught here, so callers check it beforehand,
  // as OpenAi::stream_chat does.
  req.headers = {{"Authorization", fmt::format("Bearer {}", api_key), true}, json_content_type()};
  req.body = std::move(body);
  return run_stream(std::move(req), ChatCompletionsFormat(vendor), events, cancel, abandon);
}

}  // namespace chat_completions

OpenAi OpenAi::from_cfg(const ProviderConfig& cfg) {
  OpenAi o;
  o.url = cfg.url.value_or(std::string(kDefaultBase));
  o.api_key = cfg.api_key.value_or("");
  o.model = cfg.model.value_or(std::string(kDefaultModel));
  return o;
}

Status OpenAi::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                           const Abandon& abandon) const {
  // Reported as an event with a success status and without any network call, so the status alone
  // does not show the failure.
  if (api_key.empty()) {
    events.send(StreamEvent::error("missing api key"));
    return {};
  }
  auto endpoint = fmt::format("{}/v1/chat/completions", strip_trailing_slashes(url));
  return chat_completions::stream("openai", endpoint, api_key, chat_completions::request_body(request, model, false),
                                  events, cancel, abandon);
}

Status OpenAiCompat::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                                 const Abandon& abandon) const {
  // The inner provider makes the call, so its key check and its "openai" error prefix apply here
  // as well.
  return inner.stream_chat(std::move(request), std::move(events), std::move(cancel), abandon);
}

}  // namespace sonvale::ai
