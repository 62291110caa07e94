#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace sonvale {

Json json_f32(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The writer prints doubles in their shortest form, and the double nearest
  // to the float's shortest decimal prints as exactly that decimal. from_chars
  // rather than strtod: the desktop shell may switch the C locale's decimal point.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

namespace {

// The parser itself is not recursive (it keeps its own stack), so the depth
// is checked as each array or object opens, before the value grows deeper;
// throwing from the callback ends the parse and frees what was built, which
// is at most kMaxJsonDepth deep.
template <class J>
J parse_checked(std::string_view text, JsonParseOptions options) {
  // Keys seen in each open object, when repeats are refused. Objects are
  // small, so a linear search over short strings beats a tree; the vectors
  // are kept for reuse as objects close.
  std::vector<std::vector<std::string>> seen;
  size_t open_objects = 0;
  auto cb = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` counts the arrays and objects already open around this one.
        if (static_cast<size_t>(depth) >= kMaxJsonDepth) throw JsonTooDeep();
        if (event == E::object_start && options.refuse_duplicate_keys) {
          if (seen.size() == open_objects) seen.emplace_back();
          seen[open_objects++].clear();
        }
        break;
      case E::object_end:
        if (options.refuse_duplicate_keys && open_objects > 0) --open_objects;
        break;
      case E::key:
        if (options.refuse_duplicate_keys && open_objects > 0) {
          auto& keys = seen[open_objects - 1];
          const auto& key = parsed.template get_ref<const std::string&>();
          if (std::find(keys.begin(), keys.end(), key) != keys.end()) throw JsonDuplicateKey(key);
          keys.push_back(key);
        }
        break;
      default:
        break;
    }
    return true;
  };
  return J::parse(text.begin(), text.end(), cb);
}

template <class J>
std::optional<J> try_parse_checked(std::string_view text, std::string* error, JsonParseOptions options) {
  try {
    return parse_checked<J>(text, options);
  } catch (const JsonTooDeep& e) {
    if (error) *error = e.what();
  } catch (const JsonDuplicateKey& e) {
    if (error) *error = e.what();
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = json_library_text(e);
  }
  return std::nullopt;
}

}  // namespace

Json parse_json(std::string_view text, JsonParseOptions options) { return parse_checked<Json>(text, options); }

SortedJson parse_sorted_json(std::string_view text, JsonParseOptions options) {
  return parse_checked<SortedJson>(text, options);
}

std::optional<Json> try_parse_json(std::string_view text, std::string* error, JsonParseOptions options) {
  return try_parse_checked<Json>(text, error, options);
}

std::optional<SortedJson> try_parse_sorted_json(std::string_view text, std::string* error, JsonParseOptions options) {
  return try_parse_checked<SortedJson>(text, error, options);
}

std::string json_library_text(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    if (auto p = s.find("] "); p != std::string_view::npos) s.remove_prefix(p + 2);
  }
  return std::string(s);
}

}  // namespace sonvale
