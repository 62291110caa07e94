#pragma once

namespace sonvale {
class Router;
namespace commands {
// The page's say in the capture/update gate, and (later) checking for and
// installing updates.
void register_updates_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
