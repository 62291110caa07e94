// JSON as it travels between page and back end. Records keep the key order in
// which they are built, so the wire type is the insertion-ordered variant.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// ---- reading JSON text that comes from outside ----
//
// Every JSON text the program reads (bridge messages, request bodies,
// settings files, database columns, service answers, model output) goes
// through `parse_json` below, never through nlohmann's parse directly. The
// value is built only as deep as `kMaxJsonDepth` nested arrays and objects:
// a deeper text is refused before more is built, so that no copy, dump,
// comparison or destruction of a value that came from outside can recurse
// deeper than that.

inline constexpr size_t kMaxJsonDepth = 256;
inline constexpr const char* kJsonTooDeep = "JSON nested deeper than 256 levels";

// A text nested deeper than kMaxJsonDepth (what(): kJsonTooDeep).
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep() : std::runtime_error(kJsonTooDeep) {}
};

// An object that names a key twice (what(): "duplicate field `<key>`").
class JsonDuplicateKey : public std::runtime_error {
 public:
  explicit JsonDuplicateKey(const std::string& key) : std::runtime_error("duplicate field `" + key + "`"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

struct JsonParseOptions {
  // Refuse an object that repeats a key (the records of the outside services
  // and of the database are read so); otherwise the last one wins.
  bool refuse_duplicate_keys = false;
};

// Parses one JSON text. Throws nlohmann's parse_error for a text that is not
// JSON, JsonTooDeep, and JsonDuplicateKey when asked to refuse repeats.
Json parse_json(std::string_view text, JsonParseOptions options = {});
SortedJson parse_sorted_json(std::string_view text, JsonParseOptions options = {});

// The same without exceptions: none when the text is refused, with the reason
// in `*error` when given (kJsonTooDeep, the duplicate-key text, or the JSON
// library's message without its "[json.exception...]" tag).
std::optional<Json> try_parse_json(std::string_view text, std::string* error = nullptr,
                                   JsonParseOptions options = {});
std::optional<SortedJson> try_parse_sorted_json(std::string_view text, std::string* error = nullptr,
                                                JsonParseOptions options = {});

// The message of a JSON library exception without its "[json.exception.…] " tag.
std::string json_library_text(const std::exception& e);

}  // namespace sonvale
