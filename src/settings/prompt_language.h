// The language of the built-in prompts. Kept with the settings because both
// the knowledge base and the AI providers read it; its name is the AI
// layer's.
#pragma once

#include <atomic>
#include <string_view>

namespace sonvale::ai::prompts {

// One switch, English at start, set by the page whenever its interface
// language changes; prompt builders read it each time they build a prompt.
// Written and read as one relaxed atomic: a prompt built while the switch
// changes may mix languages; a prompt started after the change is in the new
// language throughout.
class PromptLanguage {
 public:
  bool english() const { return english_.load(std::memory_order_relaxed); }
  void set_english(bool en) { english_.store(en, std::memory_order_relaxed); }
  // Sets the switch from the page's language code (see `parse`).
  void set_from_code(std::string_view code);

 private:
  std::atomic<bool> english_{true};
};

// True when `code` means English: "en", or longer and starting "en-" or
// "en_", in any ASCII case and with white space around; anything else,
// blank included, means Spanish.
bool parse(std::string_view code);

}  // namespace sonvale::ai::prompts
