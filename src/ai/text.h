// Text helpers of the provider layer.
#pragma once

#include <string>
#include <string_view>

namespace sonvale::ai::text {

// `s` without the Unicode white space (the White_Space property) at both
// ends. Bytes that are not valid UTF-8 count as text.
std::string_view trim(std::string_view s);

// True when `s` is valid UTF-8.
bool is_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD, one replacement
// per maximal invalid subpart (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view s);

}  // namespace sonvale::ai::text
