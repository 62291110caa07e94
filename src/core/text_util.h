// Small text helpers shared by the back end: UTF-8 checks, Unicode-aware
// trimming and cutting, and lower-casing. Texts are UTF-8 byte strings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonvale::text {

bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4),
// or 0 when it is ill-formed or cut short.
size_t utf8_sequence_length(std::string_view s, size_t i);

// The text with every ill-formed sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as browsers decode).
std::string utf8_lossy(std::string_view s);

// A path as text for records and messages (ill-formed bytes replaced).
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Removes characters with the Unicode White_Space property at both ends.
std::string_view trim(std::string_view s);

// The first `n` Unicode scalar values of `s` (all of it when shorter).
std::string_view take_chars(std::string_view s, size_t n);

// A-Z to a-z and nothing else: for protocol tokens (header names, schemes,
// file extensions), never for words people read.
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing, independent of the user's locale.
std::string to_lower(std::string_view s);

}  // namespace sonvale::text
