/*
 * Sends one chat request to Gemini as a streamed call and turns the answer's event lines into text
 * deltas. stream_chat builds the URL and body and gives them to run_stream with a GeminiFormat,
 * which passes each line to the static Gemini::handle_line. That function keeps nothing between
 * lines: it returns true once it has sent done or an error, and false when reading goes on.
 */
#include "ai/gemini.h"

#include <fmt/format.h>

#include "core/json.h"

namespace sonvale::ai {

namespace {

class GeminiFormat final : public StreamFormat {
 public:
  GeminiFormat() : StreamFormat("gemini") {}
  bool handle_line(std::string_view line, Emitter& out) const override { return Gemini::handle_line(line, out); }
};

struct Candidate {
  std::vector<std::string> texts;
  bool finished = false;
};

// False when the event does not fit the format.
bool read_candidates(const Json& ev, std::optional<std::vector<Candidate>>& out) {
  // Leaves out unset when the member is absent, which is not the same as an empty list:
  // handle_line looks for an error object only when out is unset.
  const Json* cands = member(ev, "candidates");
  if (!cands) return true;
  if (!cands->is_array()) return false;
  std::vector<Candidate> list;
  for (const auto& c : *cands) {
    if (!c.is_object()) return false;
    Candidate cand;
    if (const Json* content = member(c, "content")) {
      if (!content->is_object()) return false;
      if (const Json* parts = member(*content, "parts")) {
        if (!parts->is_array()) return false;
        for (const auto& p : *parts) {
          if (!p.is_object()) return false;
          if (const Json* t = member(p, "text")) {
            // One part with a text of the wrong type rejects the whole event, so none of its other
            // texts are sent either.
            if (!t->is_string()) return false;
            cand.texts.push_back(t->get<std::string>());
          }
        }
      }
    }
    if (const Json* f = member(c, "finishReason")) {
      if (!f->is_string()) return false;
      // The reason itself is not kept, so any string here ends the answer as done.
      cand.finished = true;
    }
    list.push_back(std::move(cand));
  }
  out = std::move(list);
  return true;
}

}  // namespace

Gemini Gemini::from_cfg(const ProviderConfig& cfg) {
  Gemini g;
  g.url = cfg.url.value_or(std::string(kDefaultBase));
  g.api_key = cfg.api_key.value_or("");
  g.model = cfg.model.value_or(std::string(kDefaultModel));
  return g;
}

std::string Gemini::endpoint() const {
  return fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse", strip_trailing_slashes(url), model);
}

std::string Gemini::request_body(const ChatRequest& request) {
  SortedJson body = SortedJson::object();
  body["contents"] = SortedJson::array(
      {SortedJson{{"parts", SortedJson::array({SortedJson{{"text", request.user}}})}, {"role", "user"}}});
  body["generationConfig"] = SortedJson{{"maxOutputTokens", request.max_tokens},
                                        {"temperature", SortedJson(json_f32(request.temperature))}};
  body["systemInstruction"] = SortedJson{{"parts", SortedJson::array({SortedJson{{"text", request.system}}})}};
  // The replace handler puts U+FFFD in place of invalid UTF-8 in the prompt; the default handler
  // would throw.
  return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Status Gemini::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                           const Abandon& abandon) const {
  // Without a key no request is made. The failure travels as an event while the returned status is
  // a success, so a caller has to read the events to see it.
  if (api_key.empty()) {
    events.send(StreamEvent::error("missing api key"));
    return {};
  }
  http::Request req;
  req.method = "POST";
  req.url = endpoint();
  req.headers = {{"x-goog-api-key", api_key, true}, json_content_type()};
  req.body = request_body(request);
  return run_stream(std::move(req), GeminiFormat(), events, cancel, abandon);
}

bool Gemini::handle_line(std::string_view line, Emitter& out) {
  auto payload = data_payload(line);
  if (!payload || payload->empty()) return false;
  auto ev = parse_json_strict(*payload);
  if (!ev || !ev->is_object()) return false;
  std::optional<std::vector<Candidate>> cands;
  if (!read_candidates(*ev, cands)) return false;
  // The service reports a failure mid-answer as an event with `error` and
  // no candidates; passing over it would look like an empty success.
  if (!cands) {
    if (const Json* err = member(*ev, "error")) {
      out.error(fmt::format("gemini stream error: {}", stream_error_message(*err)));
      return true;
    }
    return false;
  }
  // Texts go out before the end: a candidate with "a", "b" and a finishReason gives two deltas,
  // then done, and later candidates are not looked at.
  for (auto& c : *cands) {
    for (auto& t : c.texts)
      if (!t.empty()) out.delta(std::move(t));
    if (c.finished) {
      out.done();
      return true;
    }
  }
  return false;
}

}  // namespace sonvale::ai
