// JSON as it travels between page and back end. Records keep the key order in
// which they are built, so the wire type is the insertion-ordered variant.
#pragma once

#include <nlohmann/json.hpp>

namespace sonvale {

using Json = nlohmann::ordered_json;
// Settings documents are held with their members sorted by key.
using SortedJson = nlohmann::json;

}  // namespace sonvale

namespace sonvale {

// A 32-bit float as a JSON number written in the float's own shortest form
// (0.1f goes out as 0.1, not 0.10000000149011612); null when not finite.
Json json_f32(float f);

// The member `key` of an object, or null when it is missing or JSON null
// (both mean absent in the records of the outside services).
inline const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace sonvale
