/*
 * Tells whether a language code means English, ignoring outer blanks and ASCII case: " EN-gb "
 * passes, while "eng" and an empty code do not.
 */
#include "ai/prompts.h"

#include <string>

#include "core/text_util.h"

namespace sonvale::ai::prompts {

std::atomic<bool> LANG{true};

bool parse(std::string_view code) {
  auto t = text::trim(code);
  if (t.empty()) return false;
  std::string s(t);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "en") return true;
  return s.size() > 2 && (s.rfind("en-", 0) == 0 || s.rfind("en_", 0) == 0);
}

}  // namespace sonvale::ai::prompts
