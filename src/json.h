// JSON as it travels between page and back end. Records keep the key order in
// which they are built, so the wire type is the insertion-ordered variant.
#pragma once

#include <nlohmann/json.hpp>

namespace sonvale {

using Json = nlohmann::ordered_json;
// Settings documents are held with their members sorted by key.
using SortedJson = nlohmann::json;

}  // namespace sonvale
