#pragma once

namespace sonvale {
class Router;
namespace commands {
// The copilot's helpers: ai_coach_decide, ai_coach_cancel_decision,
// suggest_title_from_transcript, suggest_recording_folder,
// assistant_organize.
void register_ai_helper_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
