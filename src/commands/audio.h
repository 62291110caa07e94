#pragma once

namespace sonvale {
class Router;
namespace commands {
// System-audio capture: start and stop the capture of what the computer
// plays, and list the machine's audio devices.
void register_audio_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
