// Reading a small text document that the user picked (Markdown or plain text
// for the copilot): the whole file as UTF-8, byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sonvale {

inline constexpr uint64_t kMaxTextFileBytes = 262144;

// The file's text exactly as stored (a byte-order mark and the line endings
// stay). Errors: "file does not exist" when its metadata cannot be read,
// "file too large ({} bytes, max {})" above `max_bytes`, "stream did not
// contain valid UTF-8", else the operating system's text (a folder gives
// "Is a directory"). Never reads more than `max_bytes` + 1 bytes, so a file
// that grows meanwhile or a device without a size cannot make it read forever.
Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxTextFileBytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace sonvale
