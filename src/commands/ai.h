#pragma once

namespace sonvale {
class Router;
namespace commands {
// The language-model commands: set_prompt_language, ai_coach_test_connection.
void register_ai_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
