// The whole command table of the program.
#pragma once

namespace sonvale {

class Router;

// Fills the router with every command of the program.
void register_all_commands(Router& router);

}  // namespace sonvale
