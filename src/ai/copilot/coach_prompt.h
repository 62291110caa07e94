// The texts of a live suggestion: the system text (the persona, the optional
// elaborated-mode section, the evidence caution, the user's context document
// and the knowledge-base context) and the user text around the transcript.
// English or Spanish by the prompt language, read once per call.
#pragma once

#include <string>
#include <string_view>

namespace sonvale::ai::coach {

// Also part of the elaborated answer's prompt.
std::string_view evidence_caution(bool english);

// The document and the context block go in unchanged; a blank document gives
// the "(no document)" placeholder and a blank block adds nothing.
std::string build_system_prompt(std::string_view context_document, std::string_view context_block, bool elaborated,
                                bool english);

// "<header> — <instruction>", then the trimmed transcript between two "---"
// lines, with no line break at the end.
std::string build_user_prompt(std::string_view transcript, bool elaborated, bool english);

}  // namespace sonvale::ai::coach
