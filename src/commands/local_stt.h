#pragma once

namespace sonvale {
class Router;
namespace commands {
// On-device speech to text: model status, download and removal, live
// windows of raw PCM and whole WAV files.
void register_local_stt_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
