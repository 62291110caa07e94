// Time texts made by the back end. Every stored or sent time is RFC 3339 in
// UTC with the offset spelled "+00:00" (never "Z"), and a fraction of a
// second only when there is one: 3, 6 or 9 digits, the fewest that keep every
// non-zero digit. With one form everywhere, text order is time order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sonvale::time_util {

using Clock = std::chrono::system_clock;

// "2025-03-07T14:05:09.120+00:00"
std::string rfc3339(Clock::time_point t);
std::string now_rfc3339();

// The time in UTC through a strftime pattern, e.g. "%Y-%m-%d %H:%M" for the
// default titles.
std::string format_utc(Clock::time_point t, const char* pattern);
// "%Y-%m-%d %H:%M" of the current UTC time.
std::string now_title_minute();

}  // namespace sonvale::time_util
