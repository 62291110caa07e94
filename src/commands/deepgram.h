/*
 * Declares the registration of the Deepgram transcription command; Router is only
 * forward-declared.
 */
#pragma once

namespace sonvale {
class Router;
}

namespace sonvale::commands {
// transcribe_audio.
void register_deepgram_commands(Router& router);
}  // namespace sonvale::commands
