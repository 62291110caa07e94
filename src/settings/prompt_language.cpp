/*
 * Turns the page's language code into the English switch; after trimming and lowering, " EN-us "
 * selects English, while "eng" and "es" do not.
 */
#include "settings/prompt_language.h"

#include <string>

#include "core/text_util.h"

namespace sonvale::ai::prompts {

void PromptLanguage::set_from_code(std::string_view code) { set_english(parse(code)); }

bool parse(std::string_view code) {
  auto t = text::trim(code);
  if (t.empty()) return false;
  const std::string s = text::ascii_lower(t);
  if (s == "en") return true;
  return s.size() > 2 && (s.starts_with("en-") || s.starts_with("en_"));
}

}  // namespace sonvale::ai::prompts
