// The language of the built-in prompts: one process-wide switch, English at
// start, set by the page whenever its interface language changes. Prompt
// builders read it each time they build a prompt. Written and read as one
// relaxed atomic: a prompt built while the switch changes may mix languages;
// a prompt started after the change is in the new language throughout.
#pragma once

#include <atomic>
#include <string_view>

namespace sonvale::ai::prompts {

// true: English, false: Spanish.
extern std::atomic<bool> LANG;

inline bool english() { return LANG.load(std::memory_order_relaxed); }
inline void set_english(bool en) { LANG.store(en, std::memory_order_relaxed); }

// True when `code` means English: "en", or longer and starting "en-" or
// "en_", in any ASCII case and with white space around; anything else,
// blank included, means Spanish.
bool parse(std::string_view code);

}  // namespace sonvale::ai::prompts
