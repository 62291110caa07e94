#include "core/environment.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace sonvale::environment {

namespace {

// The names are literals, so their views end in a NUL.
const char* read_now(const Variable& v) { return std::getenv(v.name.data()); }

// Filled once, before its first reader sees it, and never changed after: the
// pointers handed out stay valid whatever the environment does later.
using StartUpValues = std::array<std::optional<std::string>, kVariableCount>;

const StartUpValues& start_up_values() {
  static const StartUpValues values = [] {
    StartUpValues out;
    for (std::size_t i = 0; i < kVariableCount; ++i)
      if (kVariables[i].moment == Moment::StartUp)
        if (const char* v = read_now(kVariables[i])) out[i] = v;
    return out;
  }();
  return values;
}

const char* read(std::size_t index) {
  const Variable& v = kVariables[index];
  if (v.moment == Moment::EachUse) return read_now(v);
  const auto& kept = start_up_values()[index];
  return kept ? kept->c_str() : nullptr;
}

}  // namespace

const char* get(Name name) { return read(name.index()); }

const char* lookup(std::string_view name) {
  for (std::size_t i = 0; i < kVariableCount; ++i)
    if (kVariables[i].name == name) return read(i);
  return nullptr;
}

void read_at_start_up() { (void)start_up_values(); }

}  // namespace sonvale::environment
