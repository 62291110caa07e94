// JSON written straight as text, for answers too large to build as a tree
// first (a library listing runs to tens of megabytes).
//
// Every function here writes exactly the bytes that the wire writer
// (`dump`: compact, UTF-8 kept as it is, ill-formed UTF-8 replaced by
// U+FFFD, floats in the JSON library's shortest form) gives for the same
// value, so that a reply written either way is byte for byte the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace sonvale {

// A value already written as JSON text, in the wire form.
struct JsonText {
  std::string text;
};

namespace json_text {

// The wire form of a tree.
std::string dump(const Json& value);
void append(std::string& out, const Json& value);

void append_string(std::string& out, std::string_view s);
// A float that is not finite is written as null.
void append_double(std::string& out, double d);
void append_uint(std::string& out, uint64_t v);

// The length of the JSON string token at the start of `s` when writing its
// decoded text again with `append_string` gives the same bytes (no escape
// the writer would not use, no raw control character, well-formed UTF-8);
// 0 otherwise, and for anything that is not a string token.
size_t canonical_string_length(std::string_view s);

}  // namespace json_text
}  // namespace sonvale
