// The texts of an elaborated answer and of the research turns before it: the
// system text (the persona, the evidence caution, the user's standing
// instructions and the grounding context) and the user text (the focus and
// the latest meeting text). English or Spanish by the prompt language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonvale::ai::coach {

// A blank `system_doc` gives the "(no additional instructions)" placeholder;
// a blank context adds nothing, another goes in untrimmed.
std::string build_elaborate_system_prompt(std::string_view system_doc, std::string_view context, bool english);

// A blank or missing focus gives the default one; the transcript is trimmed,
// never cut.
std::string build_elaborate_user_prompt(std::string_view transcript, const std::optional<std::string>& user_focus,
                                        bool english);

}  // namespace sonvale::ai::coach
