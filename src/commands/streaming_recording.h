#pragma once

namespace sonvale {
class Router;
namespace commands {
// Recording a meeting: start, write a block, finalize, abort.
void register_streaming_recording_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
