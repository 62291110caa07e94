#include "bridge/messages.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/request.h"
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

bool usable_id(const Json& id) { return id.is_number_integer() || id.is_string(); }

// The id and the command that every call names, or the refusal.
std::variant<CallMessage, RefusedMessage> start_call(Json& msg, const std::string& window) {
  Json id = take(msg, "id").value_or(Json());
  if (id.is_null()) return refused(nullptr, "missing `id`");
  if (!usable_id(id)) return refused(nullptr, "`id` must be an integer or a string");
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

// The id of a message that the parse refused as too deep: a pass over the
// text that builds nothing (so no depth is too much for it) keeps the
// top-level "id" members it meets before the text ends or goes wrong. The
// last one counts, as in a parsed value; null when it cannot be used.
class IdFromHead final : public nlohmann::json_sax<Json> {
 public:
  Json id;

  bool key(string_t& k) override {
    pending_ = depth_ == 1 && k == "id";
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool null() override { return scalar(Json()); }
  bool boolean(bool) override { return scalar(Json()); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Json()); }
  bool string(string_t& v) override { return pending_ ? scalar(Json(v)) : true; }
  bool binary(binary_t&) override { return scalar(Json()); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    scalar(Json());  // a container is no id
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(Json v) {
    if (pending_) id = usable_id(v) ? std::move(v) : Json();
    pending_ = false;
    return true;
  }

  size_t depth_ = 0;
  bool pending_ = false;
};

Json id_from_head(std::string_view text) {
  IdFromHead sax;
  Json::sax_parse(text.begin(), text.end(), &sax);
  return std::move(sax.id);
}

// The refusal of a text that did not parse: as deep, with the id its head
// still gives, or as not JSON.
RefusedMessage refused_text(std::string_view text, const std::string& error, const char* otherwise) {
  if (error == kJsonTooDeep) return refused(id_from_head(text), error);
  return refused(nullptr, error.empty() ? otherwise : error);
}

// ---- calls that carry byte arrays ----
//
// A recording block comes as {"id":…,"cmd":…,"args":{"sessionId":…,"chunk":[…]}}
// with 9,600 numbers in the array, and building a tree of them costs far more
// than the rest of the call. So for a command that declared byte arrays the
// message is walked member by member: a declared array whose elements are all
// plain integers 0 to 255 is read straight into bytes, and every other value
// goes to the JSON reader as its own text. Whatever the walk does not take
// exactly as the reader would (members other than id, cmd and args, "args"
// before "cmd", repeated or escaped keys, a nesting near the limit, any syntax
// error) makes it give up, and the full reading decides, refusals included.

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

class CallWalk {
 public:
  explicit CallWalk(std::string_view text) : s_(text) {}

  std::optional<CallMessage> read(const std::string& window, const Router& router) {
    space();
    if (!eat('{')) return std::nullopt;
    CallMessage out;
    bool have_id = false;
    bool have_args = false;
    const std::vector<std::string>* byte_keys = nullptr;
    do {
      space();
      auto key = plain_key();
      if (!key) return std::nullopt;
      space();
      if (!eat(':')) return std::nullopt;
      space();
      if (*key == "id" && !have_id) {
        auto id = value(1);
        if (!id || !(id->is_number_integer() || id->is_string())) return std::nullopt;
        out.id = std::move(*id);
        have_id = true;
      } else if (*key == "cmd" && !byte_keys) {
        auto cmd = value(1);
        if (!cmd || !cmd->is_string()) return std::nullopt;
        out.call.name = cmd->get<std::string>();
        byte_keys = &router.byte_array_keys(out.call.name);
        if (byte_keys->empty()) return std::nullopt;  // nothing to gain
      } else if (*key == "args" && byte_keys && !have_args) {
        if (!args(*byte_keys, out.call)) return std::nullopt;
        have_args = true;
      } else {
        return std::nullopt;
      }
      space();
    } while (eat(','));
    if (!eat('}') || !have_id || !byte_keys) return std::nullopt;
    space();
    if (pos_ != s_.size()) return std::nullopt;
    out.call.window = window;
    return out;
  }

 private:
  // The value of "args": null (no arguments) or an object.
  bool args(const std::vector<std::string>& byte_keys, Call& call) {
    if (peek() != '{') {
      auto v = value(1);
      return v && v->is_null();
    }
    ++pos_;
    space();
    if (eat('}')) return true;
    std::vector<std::string_view> seen;
    do {
      space();
      auto key = plain_key();
      if (!key || std::find(seen.begin(), seen.end(), *key) != seen.end()) return false;
      seen.push_back(*key);
      space();
      if (!eat(':')) return false;
      space();
      const bool declared = std::find(byte_keys.begin(), byte_keys.end(), *key) != byte_keys.end();
      if (auto bytes = declared ? byte_array() : std::nullopt) {
        call.byte_args.emplace(std::string(*key), std::move(*bytes));
      } else {
        auto v = value(2);
        if (!v) return false;
        call.args.emplace(std::string(*key), std::move(*v));
      }
      space();
    } while (eat(','));
    return eat('}');
  }

  // One value, read by the JSON reader from its own text; `outer` counts the
  // objects around it, so that the nesting limit stays the whole message's.
  std::optional<Json> value(size_t outer) {
    const size_t start = pos_;
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (in_string) {
        if (c == '\\') {
          ++pos_;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) break;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        deepest = std::max(deepest, ++depth);
      } else if (c == '}' || c == ']') {
        if (depth == 0) {  // the enclosing object's end
          --pos_;
          break;
        }
        if (--depth == 0) break;
      } else if (depth == 0 && (c == ',' || json_space(c))) {
        --pos_;
        break;
      }
    }
    if (in_string || depth > 0 || pos_ == start || pos_ > s_.size() || deepest + outer > kMaxJsonDepth)
      return std::nullopt;
    return try_parse_json(s_.substr(start, pos_ - start));
  }

  // An array of plain integers 0 to 255 as bytes; none, with nothing read,
  // for anything else (the JSON reader then takes it as it comes).
  std::optional<std::vector<uint8_t>> byte_array() {
    const size_t start = pos_;
    if (!eat('[')) return std::nullopt;
    const size_t close = s_.find(']', pos_);
    if (close == std::string_view::npos) return give_up(start);
    std::vector<uint8_t> out;
    out.reserve((close - pos_) / 2 + 1);  // every element takes a digit and a comma at least
    space();
    if (eat(']')) return out;
    for (;;) {
      if (!digit(peek())) return give_up(start);
      unsigned v = static_cast<unsigned>(s_[pos_++] - '0');
      if (v != 0) {
        for (int more = 0; more < 2 && digit(peek()); ++more) v = v * 10 + static_cast<unsigned>(s_[pos_++] - '0');
      }
      // A leading zero, a fourth digit, a fraction or an exponent: not a
      // plain byte (perhaps not JSON); the reader decides.
      if (v > 255 || digit(peek()) || peek() == '.' || peek() == 'e' || peek() == 'E') return give_up(start);
      out.push_back(static_cast<uint8_t>(v));
      space();
      if (eat(']')) return out;
      if (!eat(',')) return give_up(start);
      space();
    }
  }

  std::optional<std::vector<uint8_t>> give_up(size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  // A key of printable ASCII without escapes; none for anything else.
  std::optional<std::string_view> plain_key() {
    if (!eat('"')) return std::nullopt;
    const size_t start = pos_;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '"') return s_.substr(start, pos_++ - start);
      if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
    }
    return std::nullopt;
  }

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void space() {
    while (pos_ < s_.size() && json_space(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- repeated keys ----
//
// A parsed value keeps one of each key, so a repeat can be told only while
// the text is read: a second pass over the text, made only for the commands
// that declared such arguments, with a stack of the keys met in each object
// inside them.
class RepeatedKeys final : public nlohmann::json_sax<Json> {
 public:
  RepeatedKeys(ArgsAt where, const std::vector<std::string>& watched)
      : args_depth_(where == ArgsAt::Member ? 2 : 1), watched_(watched) {}

  std::map<std::string, std::string> found;

  bool start_object(std::size_t) override {
    open(true);
    return true;
  }
  bool start_array(std::size_t) override {
    open(false);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (inside_ && stack_.size() > args_depth_) {
      if (std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end()) found.try_emplace(*inside_, k);
      f.keys.push_back(k);
      return true;
    }
    f.key = k;
    if (stack_.size() == args_depth_ && is_args_object()) found.erase(k);  // the last one counts
    return true;
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::string key;                // the member being read, outside the arguments
    std::vector<std::string> keys;  // the keys met, inside a watched argument
  };

  // Whether the innermost open container is the arguments object.
  bool is_args_object() const {
    if (stack_.size() != args_depth_ || !stack_.back().object) return false;
    return args_depth_ == 1 || (stack_[0].object && stack_[0].key == "args");
  }

  void open(bool object) {
    if (!inside_ && is_args_object()) {
      const std::string& k = stack_.back().key;
      if (std::find(watched_.begin(), watched_.end(), k) != watched_.end()) inside_ = k;
    }
    if (stack_.size() + 1 == args_depth_ && object && (args_depth_ == 1 || stack_[0].key == "args"))
      found.clear();  // a repeated "args": the last one counts
    stack_.push_back(Frame{object, {}, {}});
  }

  bool close() {
    stack_.pop_back();
    if (stack_.size() == args_depth_) inside_.reset();
    return true;
  }

  size_t args_depth_;  // open containers when inside the arguments object
  const std::vector<std::string>& watched_;
  std::vector<Frame> stack_;
  std::optional<std::string> inside_;  // the watched argument being read
};

}  // namespace

void note_repeated_keys(std::string_view text, ArgsAt where, const Router& router, Call& call) {
  const auto& watched = router.unique_key_args(call.name);
  if (watched.empty()) return;
  RepeatedKeys sax(where, watched);
  Json::sax_parse(text.begin(), text.end(), &sax);
  call.repeated_keys = std::move(sax.found);
}

Message decode_text_message(std::string_view data, const std::string& window, const Router* router) {
  if (router) {
    if (auto call = CallWalk(data).read(window, *router)) {
      note_repeated_keys(data, ArgsAt::Member, *router, call->call);
      return std::move(*call);
    }
  }
  std::string error;
  auto parsed = parse(data, error);
  if (!parsed) return refused_text(data, error, "not JSON");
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
  if (router) note_repeated_keys(data, ArgsAt::Member, *router, call.call);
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
  if (!head && !error.empty()) return refused_text(data.substr(4, n), error, "bad header");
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

namespace {

// The text form of a value that holds bytes somewhere the binary frame does
// not carry them: each byte as a number, as JSON would have them.
Json bytes_as_numbers(const Json& value) {
  if (value.is_binary()) {
    Json::array_t numbers;
    numbers.reserve(value.get_binary().size());
    for (uint8_t b : value.get_binary()) numbers.emplace_back(b);
    return numbers;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto& member : out) member = bytes_as_numbers(member);
    return out;
  }
  return value;
}

bool holds_bytes(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_array() || value.is_object())
    for (const auto& member : value)
      if (holds_bytes(member)) return true;
  return false;
}

std::string event_text(const std::string& event, const Json& payload, bool with_bytes) {
  Json msg = Json::object();
  msg["event"] = event;
  msg["payload"] = with_bytes ? bytes_as_numbers(payload) : payload;
  return wire_json(msg);
}

}  // namespace

EventFrame encode_event(const std::string& event, const Json& payload) {
  // Only one member of the payload object itself can travel as the frame's
  // bytes; bytes anywhere else go as numbers in a text frame. One walk tells
  // which.
  const Json* bytes = nullptr;
  std::string key;
  bool bytes_elsewhere = false;
  if (payload.is_object()) {
    for (const auto& [k, v] : payload.items()) {
      if (v.is_binary() && bytes == nullptr) {
        bytes = &v;
        key = k;
      } else if (holds_bytes(v)) {
        bytes_elsewhere = true;
      }
    }
  } else {
    bytes_elsewhere = holds_bytes(payload);
  }
  if (bytes == nullptr || bytes_elsewhere) return {false, event_text(event, payload, bytes != nullptr || bytes_elsewhere)};

  Json rest = Json::object();
  for (const auto& [k, v] : payload.items())
    if (k != key) rest[k] = v;
  Json head = Json::object();
  head["event"] = event;
  head["payload"] = std::move(rest);
  head["bytes"] = key;
  const std::string head_text = wire_json(head);
  const auto& data = bytes->get_binary();
  EventFrame frame{true, {}};
  frame.data.reserve(4 + head_text.size() + data.size());
  const auto n = static_cast<uint32_t>(head_text.size());
  for (int shift = 0; shift < 32; shift += 8) frame.data.push_back(static_cast<char>((n >> shift) & 0xff));
  frame.data += head_text;
  frame.data.append(reinterpret_cast<const char*>(data.data()), data.size());
  return frame;
}

}  // namespace sonvale::bridge
