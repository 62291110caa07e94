#pragma once

namespace sonvale {
class Router;
namespace commands {
// The folder tree: list, create, rename, recolour/relink, move, delete, and
// filing recordings.
void register_folder_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
