#include "bridge/messages.h"

#include <optional>
#include <utility>

#include "core/text_util.h"

namespace sonvale::bridge {

namespace {

RefusedMessage refused(Json id, std::string text) { return RefusedMessage{std::move(id), "invalid message: " + std::move(text)}; }

// The value of member `key`, moved out of the message (no deep copy of what
// came from outside); none when absent.
std::optional<Json> take(Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return std::move(*it);
}

// The id and the command that every call names, or the refusal.
std::variant<CallMessage, RefusedMessage> start_call(Json& msg, const std::string& window) {
  Json id = take(msg, "id").value_or(Json());
  if (!id.is_number_integer() && !id.is_string()) return refused(nullptr, "missing `id`");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return refused(std::move(id), "missing `cmd`");
  CallMessage out;
  out.id = std::move(id);
  out.call.name = cmd->get<std::string>();
  out.call.window = window;
  return out;
}

std::optional<Json> parse(std::string_view text, std::string& error) {
  std::string why;
  auto v = try_parse_json(text, &why);
  if (!v) error = why == kJsonTooDeep ? why : std::string();
  return v;
}

}  // namespace

Message decode_text_message(std::string_view data, const std::string& window) {
  std::string error;
  auto parsed = parse(data, error);
  if (!parsed) return refused(nullptr, error.empty() ? "not JSON" : error);
  Json& msg = *parsed;
  if (!msg.is_object()) return refused(nullptr, "expected a JSON object");
  if (msg.contains("emit")) {
    if (!msg["emit"].is_string()) return refused(nullptr, "`emit` must be a string");
    EmitMessage e;
    e.event = msg["emit"].get<std::string>();
    e.payload = take(msg, "payload").value_or(Json());
    return e;
  }
  auto started = start_call(msg, window);
  if (auto* r = std::get_if<RefusedMessage>(&started)) return std::move(*r);
  auto& call = std::get<CallMessage>(started);
  if (auto args = take(msg, "args"); args && !args->is_null()) {
    if (!args->is_object()) return refused(std::move(call.id), "`args` must be an object");
    call.call.args = std::move(*args);
  }
  return std::move(call);
}

Message decode_binary_message(std::string_view data, const std::string& window) {
  if (data.size() < 4) return refused(nullptr, "binary frame too short");
  const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(data[0])) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(data[1])) << 8) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(data[2])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24);
  if (n > data.size() - 4) return refused(nullptr, "header length exceeds the frame");
  std::string error;
  auto head = parse(data.substr(4, n), error);
  if (!head && !error.empty()) return refused(nullptr, error);
  if (!head || !head->is_object()) return refused(nullptr, "bad header");
  auto started = start_call(*head, window);
  if (auto* r = std::get_if<RefusedMessage>(&started)) return std::move(*r);
  auto& call = std::get<CallMessage>(started);
  call.call.args = nullptr;
  call.call.raw_body = std::string(data.substr(4 + n));
  if (auto it = head->find("headers"); it != head->end() && it->is_object()) {
    for (auto& [k, v] : it->items())
      if (v.is_string()) call.call.headers[text::ascii_lower(k)] = v.get<std::string>();
  }
  return std::move(call);
}

}  // namespace sonvale::bridge
