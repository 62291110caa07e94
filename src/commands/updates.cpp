#include "commands/updates.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "shell/updates.h"

namespace sonvale::commands {

void register_updates_commands(Router& router) {
  // Set before the page starts a recording and cleared once it was saved or
  // discarded; clearing is refused while anything still records.
  router.add("updates_set_capture_busy", Mode::Task, {"busy"}, [](CommandContext& c) {
    auto busy = c.args.req<bool>("busy");
    auto& st = c.app.state();
    const bool session = updates::session_open(st.get<RecordingSessions>());
    const bool mirror = updates::recording_mirror_active(st.get<RecordingMirrorStore>());
    return reply(st.get<UpdatesManager>().gate().set_capture_busy(busy, session, mirror));
  });
}

}  // namespace sonvale::commands
