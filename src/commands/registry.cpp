// Every command of the program, by area. Each area's handlers live in the
// file of the same name.
#include "commands/registry.h"

#include "commands/ai.h"
#include "commands/ai_helpers.h"
#include "commands/audio.h"
#include "commands/coach.h"
#include "commands/cloud.h"
#include "commands/config.h"
#include "commands/deepgram.h"
#include "commands/engine.h"
#include "commands/folders.h"
#include "commands/local_stt.h"
#include "commands/mirror.h"
#include "commands/rag.h"
#include "commands/recordings.h"
#include "commands/streaming_recording.h"
#include "commands/system.h"
#include "commands/updates.h"
#include "commands/widget.h"
#include "core/router.h"

namespace sonvale {

void register_all_commands(Router& router) {
  // Filled apart and moved in whole, so that a name registered twice leaves
  // `router` as it was rather than holding some of the areas.
  Router all(router.app());
  commands::register_system_commands(all);
  commands::register_config_commands(all);
  commands::register_ai_commands(all);
  commands::register_ai_helper_commands(all);
  commands::register_coach_commands(all);
  commands::register_audio_commands(all);
  commands::register_recordings_commands(all);
  commands::register_folder_commands(all);
  commands::register_widget_commands(all);
  commands::register_cloud_commands(all);
  commands::register_deepgram_commands(all);
  commands::register_streaming_recording_commands(all);
  commands::register_mirror_commands(all);
  commands::register_local_stt_commands(all);
  commands::register_updates_commands(all);
  commands::register_rag_commands(all);
  commands::register_engine_commands(all);
  router.merge(std::move(all));
}

}  // namespace sonvale
