#pragma once

namespace sonvale {
class Router;
}

namespace sonvale::commands {
// get_config, save_config, get_transcription_config,
// save_transcription_config, get_deepgram_api_key.
void register_config_commands(Router& router);
}  // namespace sonvale::commands
