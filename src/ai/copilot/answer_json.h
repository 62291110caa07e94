// Reading the JSON object inside a model's answer, as the folder assistant
// and the organiser do: the text from the first "{" to the last "}", read
// once as one object. A repeated member, two objects or anything else
// makes it none; a later "{" is never tried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/stream.h"
#include "core/json.h"

namespace sonvale::ai::folder_assistant {

inline std::optional<Json> braced_object(std::string_view answer) {
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto v = parse_json_strict(answer.substr(open, close - open + 1));
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// A text member that may be left out or null; false when it has another type.
inline bool optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace sonvale::ai::folder_assistant
