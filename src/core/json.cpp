#include "core/json.h"

#include <charconv>
#include <cmath>

namespace sonvale {

Json json_f32(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The writer prints doubles in their shortest form, and the double nearest
  // to the float's shortest decimal prints as exactly that decimal. from_chars
  // rather than strtod: the desktop shell may switch the C locale's decimal point.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace sonvale
