#pragma once

namespace sonvale {
class Router;
namespace commands {
// Desktop commands: version, the calling window's own buttons and the window
// operations of frameless pages (drag, resize, size, show, hide, focus),
// start at login, notifications, the system opener and small text files.
void register_system_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
