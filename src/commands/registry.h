// The whole command table of the program.
#pragma once

namespace sonvale {

class Router;

// Fills the router with every command of the program, or, when a name is
// registered twice, throws DuplicateCommand and leaves the router as it was.
void register_all_commands(Router& router);

}  // namespace sonvale
