#include "commands/updates.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/secrets.h"
#include "shell/updates.h"

namespace sonvale::commands {

void register_updates_commands(Router& router) {
  router.add("updates_get_status", Mode::Task, {}, [](CommandContext& c) -> Result<Json> {
    auto& st = c.app.state();
    const auto in = updates::capture_inputs(st);
    return st.get<UpdatesManager>().status(in.session_open, in.mirror_active).to_json();
  });

  router.add("updates_check", Mode::Task, {}, [](CommandContext& c) {
    auto& st = c.app.state();
    return reply(st.get<UpdatesManager>().check(st.try_get<secrets::SecretStore>().get()));
  });

  // On success the program restarts into the new version before it answers.
  router.add("updates_install", Mode::Task, {},
             [](CommandContext& c) { return reply(c.app.state().get<UpdatesManager>().install(c.app)); });

  // Set before the page starts a recording and cleared once it was saved or
  // discarded; clearing is refused while anything still records.
  router.add("updates_set_capture_busy", Mode::Task, {"busy"}, [](CommandContext& c) {
    auto busy = c.args.req<bool>("busy");
    auto& st = c.app.state();
    const auto in = updates::capture_inputs(st);
    return reply(st.get<UpdatesManager>().gate().set_capture_busy(busy, in.session_open, in.mirror_active));
  });
}

}  // namespace sonvale::commands
