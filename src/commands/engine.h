#pragma once

namespace sonvale {
class Router;
namespace commands {
// The local model engine: install, start and stop the runtime, its models,
// benchmark and placement, the machine's memory, the catalogue and the
// online registry.
void register_engine_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
