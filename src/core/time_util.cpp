/*
 * Turns clock times into UTC text. Both formatters go through split and then utc, so they agree on
 * the second even before 1970; rfc3339 adds the fraction itself, while format_utc drops it.
 */
#include "core/time_util.h"

#include <fmt/format.h>

#include <ctime>

namespace sonvale::time_util {

namespace {

// Splits into whole seconds and nanoseconds with the nanoseconds never
// negative, so that times before 1970 still print correctly.
void split(Clock::time_point t, std::time_t& secs, long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1'000'000'000;
  long long rem = ns % 1'000'000'000;
  // Division truncates towards zero, so a negative remainder borrows a second: 0.25 s before 1970
  // gives s = 0 and rem = -250,000,000, which become -1 and 750,000,000, printed as 23:59:59.750.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  nanos = static_cast<long>(rem);
}

std::tm utc(std::time_t secs) {
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string rfc3339(Clock::time_point t) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::tm tm = utc(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The coarsest unit is tried first: 120,000,000 ns prints as .120, and 120,500,000 ns as
    // .120500.
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339(Clock::now()); }

std::string format_utc(Clock::time_point t, const char* pattern) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::tm tm = utc(secs);
  char buf[128];
  // strftime returns 0 when the text does not fit in the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string now_title_minute() { return format_utc(Clock::now(), "%Y-%m-%d %H:%M"); }

}  // namespace sonvale::time_util
