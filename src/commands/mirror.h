#pragma once

namespace sonvale {
class Router;
namespace commands {
// The widget mirror: the main page publishes, the widget reads.
void register_mirror_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
