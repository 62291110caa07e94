#pragma once

namespace sonvale {
class Router;
namespace commands {
// The update status, checking for a newer release, installing it, and the
// page's say in the capture/update gate.
void register_updates_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
