// Start-up: creates the long-lived services in their fixed order, installs
// the command router, starts the loopback bridge and hands the main thread to
// the window layer (the native shell) or, without a display, waits for a
// signal. Returns the process's exit status.
#pragma once

#include <functional>

#include "core/result.h"

namespace sonvale {

class App;
class BridgeServer;

// The native window layer, when the executable carries one: it owns the main
// thread until the application exits and returns the exit status.
using NativeShell = std::function<int(App& app, BridgeServer& bridge)>;

int run(int argc, char** argv, NativeShell native_shell = {});

// Creates and registers the long-lived services, in order. An error stops
// start-up (the database that cannot be opened ends the process with 101).
Status create_services(App& app);

}  // namespace sonvale
