#pragma once

namespace sonvale {
class Router;
namespace commands {
// The recordings library: listing, import, edits, deletion, waveform peaks.
void register_recordings_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
