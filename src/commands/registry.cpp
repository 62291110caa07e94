// Every command of the program, by area. Each area's handlers live in the
// file of the same name.
#include "commands/registry.h"

#include "commands/ai.h"
#include "commands/audio.h"
#include "commands/cloud.h"
#include "commands/config.h"
#include "commands/deepgram.h"
#include "commands/folders.h"
#include "commands/local_stt.h"
#include "commands/mirror.h"
#include "commands/recordings.h"
#include "commands/streaming_recording.h"
#include "commands/system.h"
#include "commands/widget.h"
#include "core/router.h"

namespace sonvale {

void register_all_commands(Router& router) {
  commands::register_system_commands(router);
  commands::register_config_commands(router);
  commands::register_ai_commands(router);
  commands::register_audio_commands(router);
  commands::register_recordings_commands(router);
  commands::register_folder_commands(router);
  commands::register_widget_commands(router);
  commands::register_cloud_commands(router);
  commands::register_deepgram_commands(router);
  commands::register_streaming_recording_commands(router);
  commands::register_mirror_commands(router);
  commands::register_local_stt_commands(router);
}

}  // namespace sonvale
