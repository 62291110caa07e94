/*
 * Streams one chat answer from the Anthropic Messages API, either straight from a configured base
 * with an API key or through the cloud service with a bearer token. A factory fills in an
 * `Anthropic`; `stream_chat` turns it and the `ChatRequest` into a POST and hands that to
 * `run_stream` with an `AnthropicFormat`, which passes body lines back to `handle_line`. The
 * `cloud` flag decides how failures read: cloud ones go out as the service's own error strings,
 * direct ones keep the base class's handling or a plain text.
 */
#include "ai/anthropic.h"

#include <fmt/format.h>

#include "ai/cloud_ai.h"
#include "cloud/account.h"
#include "core/json.h"

namespace sonvale::ai {

namespace {

constexpr std::string_view kUnavailable = "cloud_ai_error:unavailable";
constexpr std::string_view kIncomplete = "anthropic stream ended before the answer was complete";

class AnthropicFormat final : public StreamFormat {
 public:
  explicit AnthropicFormat(const Anthropic& p) : StreamFormat("anthropic"), p_(p) {}

  // In the cloud case the failure leaves as an event, so the returned Status is empty: the error
  // has already been reported.
  Status send_failed(const std::string& what, Emitter& out) const override {
    if (!p_.cloud) return StreamFormat::send_failed(what, out);
    out.error(std::string(kUnavailable));
    return {};
  }
  void bad_status(uint16_t status, const std::string& body, Emitter& out) const override {
    if (!p_.cloud) return StreamFormat::bad_status(status, body, out);
    out.error(cloud_ai::error_message_with_body(status, body));
  }
  Status read_failed(const std::string& what, Emitter& out) const override {
    if (!p_.cloud) return StreamFormat::read_failed(what, out);
    out.error(std::string(kUnavailable));
    return {};
  }
  bool handle_line(std::string_view line, Emitter& out) const override { return p_.handle_line(line, out); }
  // Lines still buffered get a last chance to finish the answer. If none of them does, the text
  // sent so far may be cut short, so the stream ends in an error and not as done.
  void body_ended(sse::LineBuffer& rest, Emitter& out) const override {
    for (const auto& line : rest.finish())
      if (p_.handle_line(line, out)) return;
    out.error(std::string(p_.cloud ? kUnavailable : kIncomplete));
  }

 private:
  // Not a copy: the `Anthropic` must outlive this object. `stream_chat` builds it from `*this` as
  // a temporary that lasts until `run_stream` returns.
  const Anthropic& p_;
};

}  // namespace

Anthropic Anthropic::from_cfg(const ProviderConfig& cfg) {
  Anthropic a;
  a.auth = AnthropicAuth::XApiKey;
  a.api_key = cfg.api_key.value_or("");
  // The base must not carry the version itself: one ending in "/v1/" would give "/v1/v1/messages".
  a.url = fmt::format("{}/v1/messages", strip_trailing_slashes(cfg.url.value_or(std::string(kDefaultBase))));
  a.model = cfg.model.value_or(std::string(kDefaultModel));
  a.cloud = false;
  return a;
}

Anthropic Anthropic::sonvale_cloud(const ProviderConfig& cfg, secrets::SecretStore* credentials) {
  Anthropic a;
  a.auth = AnthropicAuth::Bearer;
  // A non-empty configured key wins over the device token. With neither, `api_key` stays empty and
  // `stream_chat` reports it without sending anything.
  if (cfg.api_key && !cfg.api_key->empty()) {
    a.api_key = *cfg.api_key;
  } else if (auto token = cloud::device_token(credentials)) {
    a.api_key = std::move(token.value());
  }
  a.url = fmt::format("{}/messages", strip_trailing_slashes(cloud_ai::base_url()));
  a.model = std::string(cloud_ai::kModel);
  // Set only here, so direct requests carry no "output_config".
  a.effort = "low";
  a.cloud = true;
  return a;
}

std::string Anthropic::request_body(const ChatRequest& request) const {
  SortedJson body = SortedJson::object();
  body["max_tokens"] = request.max_tokens;
  body["messages"] = SortedJson::array({SortedJson{{"content", request.user}, {"role", "user"}}});
  body["model"] = model;
  if (effort) body["output_config"] = SortedJson{{"effort", *effort}};
  body["stream"] = true;
  body["system"] = request.system;
  // With `replace`, invalid UTF-8 in the prompts becomes U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Status Anthropic::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                              const Abandon& abandon) const {
  if (api_key.empty()) {
    events.send(StreamEvent::error(cloud ? cloud_ai::error_message(401) : "missing api key"));
    return {};
  }
  http::Request req;
  req.method = "POST";
  req.url = url;
  if (auth == AnthropicAuth::XApiKey)
    req.headers.push_back({"x-api-key", api_key, true});
  else
    req.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key), true});
  req.headers.push_back({"anthropic-version", "2023-06-01", false});
  req.headers.push_back(json_content_type());
  req.body = request_body(request);
  if (cloud) {
    // The device token goes to the service's own host only, and never in
    // clear text over the network.
    if (!http::credentials_allowed(url)) {
      events.send(StreamEvent::error(std::string(kUnavailable)));
      return {};
    }
    // The check above sees only the first URL; this policy covers the hops after it.
    req.redirects = http::same_origin_redirects();
  }
  return run_stream(std::move(req), AnthropicFormat(*this), events, cancel, abandon);
}

// True means the stream is over, by "message_stop" or an error; false means read on. Lines without
// a usable event, and types not handled here, are passed over.
bool Anthropic::handle_line(std::string_view line, Emitter& out) const {
  auto payload = data_payload(line);
  if (!payload || payload->empty()) return false;
  auto ev = parse_json_strict(*payload);
  if (!ev || !ev->is_object()) return false;
  auto type = ev->find("type");
  if (type == ev->end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "content_block_delta") {
    const Json* delta = member(*ev, "delta");
    if (!delta || !delta->is_object()) return false;
    const Json* text = member(*delta, "text");
    if (!text) return false;
    if (!text->is_string()) return false;
    // An empty piece sends no delta.
    if (!text->get_ref<const std::string&>().empty()) out.delta(text->get<std::string>());
    return false;
  }
  if (t == "message_stop") {
    out.done();
    return true;
  }
  if (t == "error") {
    std::string message;
    if (const Json* err = member(*ev, "error")) {
      if (!err->is_object()) return false;
      if (const Json* m = member(*err, "message")) {
        if (!m->is_string()) return false;
        message = m->get<std::string>();
      }
    }
    // A message of "Overloaded" reads "anthropic stream error: Overloaded" when direct; the cloud
    // case drops it for the fixed code.
    out.error(cloud ? std::string(kUnavailable) : fmt::format("anthropic stream error: {}", message));
    return true;
  }
  return false;
}

}  // namespace sonvale::ai
