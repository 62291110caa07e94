#pragma once

namespace sonvale {
class Router;
}

namespace sonvale::commands {

// The live copilot's runs: ai_coach_suggest, ai_coach_cancel.
void register_coach_commands(Router& router);

}  // namespace sonvale::commands
