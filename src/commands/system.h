#pragma once

namespace sonvale {
class Router;
namespace commands {
// Desktop commands: version, windows, folders, notifications.
void register_system_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
