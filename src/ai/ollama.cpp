/*
 * Streams a chat answer from an Ollama server. stream_chat posts the body to /api/chat through
 * run_stream, and OllamaFormat hands each line to the static Ollama::handle_line, which reads it
 * as a whole JSON object, with no event prefix to strip. A true result means that done or an error
 * has been sent; false lets reading go on, also after a line that cannot be read.
 */
#include "ai/ollama.h"

#include <fmt/format.h>

#include "core/json.h"

namespace sonvale::ai {

namespace {

class OllamaFormat final : public StreamFormat {
 public:
  OllamaFormat() : StreamFormat("ollama") {}
  bool handle_line(std::string_view line, Emitter& out) const override { return Ollama::handle_line(line, out); }
};

}  // namespace

Ollama Ollama::from_cfg(const ProviderConfig& cfg) {
  Ollama o;
  // Defaults replace absent values only; an empty URL or model in the configuration is kept.
  o.url = cfg.url.value_or(std::string(kDefaultBase));
  o.model = cfg.model.value_or(std::string(kDefaultModel));
  return o;
}

std::string Ollama::request_body(const ChatRequest& request) const {
  SortedJson body = SortedJson::object();
  body["messages"] = SortedJson::array({
      SortedJson{{"content", request.system}, {"role", "system"}},
      SortedJson{{"content", request.user}, {"role", "user"}},
  });
  body["model"] = model;
  body["options"] = SortedJson{{"num_predict", request.max_tokens},
                               {"temperature", SortedJson(json_f32(request.temperature))}};
  body["stream"] = true;
  body["think"] = false;
  return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Status Ollama::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                           const Abandon& abandon) const {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/chat", strip_trailing_slashes(url));
  req.headers = {json_content_type()};
  req.body = request_body(request);
  return run_stream(std::move(req), OllamaFormat(), events, cancel, abandon);
}

bool Ollama::handle_line(std::string_view line, Emitter& out) {
  auto v = parse_json_strict(line);
  if (!v || !v->is_object()) return false;
  // The members are collected and type-checked before anything is sent, so a line with a wrong
  // type in one of them sends no text at all.
  std::optional<std::string> content, thinking;
  std::optional<bool> done;
  if (const Json* m = member(*v, "message")) {
    if (!m->is_object()) return false;
    if (const Json* c = member(*m, "content")) {
      if (!c->is_string()) return false;
      content = c->get<std::string>();
    }
    if (const Json* t = member(*m, "thinking")) {
      if (!t->is_string()) return false;
      thinking = t->get<std::string>();
    }
  }
  if (const Json* d = member(*v, "done")) {
    if (!d->is_boolean()) return false;
    done = d->get<bool>();
  }
  // The server reports a failure mid-answer as a line with `error`; taking
  // it for the end of an empty answer would hide the failure.
  if (const Json* err = member(*v, "error")) {
    out.error(fmt::format("ollama stream error: {}", stream_error_message(*err)));
    return true;
  }
  // Thinking text stands in only when content is absent. An empty content string still counts as
  // present, so the thinking beside it is not sent.
  if (content) {
    if (!content->empty()) out.delta(std::move(*content));
  } else if (thinking && !thinking->empty()) {
    out.delta(std::move(*thinking));
  }
  // Comes after the text, because the last line may carry some: content "!" with done true gives a
  // delta "!" and then done.
  if (done && *done) {
    out.done();
    return true;
  }
  return false;
}

}  // namespace sonvale::ai
