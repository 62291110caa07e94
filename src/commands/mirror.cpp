/*
 * Connects the pages through two stores in the application state, one for the recording state and
 * one for the coach suggestions. The broadcast commands hand a decoded value and the event hub to
 * its store and answer null; the get commands answer with what the store's `get()` returns, so a
 * page can ask for it instead of waiting for an event.
 */
#include "commands/mirror.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "library/mirror.h"

namespace sonvale::commands {

void register_mirror_commands(Router& router) {
  router.add("get_recording_state", Mode::Task, {},
             [](CommandContext& c) { return reply(c.app.state().get<RecordingMirrorStore>().get()); });

  router.add("get_coach_suggestions", Mode::Task, {},
             [](CommandContext& c) { return reply(c.app.state().get<CoachMirrorStore>().get()); });

  router.add("broadcast_recording_state", Mode::Task, {"state"}, [](CommandContext& c) -> Result<Json> {
    auto state = c.args.req<RecordingMirror>("state");
    c.app.state().get<RecordingMirrorStore>().broadcast(c.app.events(), state);
    return Json(nullptr);
  });

  router.add("broadcast_coach_suggestions", Mode::Task, {"suggestions"}, [](CommandContext& c) -> Result<Json> {
    auto list = c.args.req<std::vector<CoachSuggestionMirror>>("suggestions");
    c.app.state().get<CoachMirrorStore>().broadcast(c.app.events(), list);
    return Json(nullptr);
  });
}

}  // namespace sonvale::commands
