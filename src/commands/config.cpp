/*
 * Registers the commands that load and save the two configuration documents and read the Deepgram
 * key. The handlers hold no state and leave reading, storing and failures to the shared Settings
 * object.
 */
#include "commands/config.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/settings.h"

namespace sonvale::commands {

namespace {

Settings& settings(CommandContext& ctx) { return ctx.app.state().get<Settings>(); }

}  // namespace

void register_config_commands(Router& router) {
  // The documents are held sorted by key, and go out in that order.
  router.add("get_config", Mode::Task, {}, [](CommandContext& ctx) { return reply(settings(ctx).get_config()); });
  router.add("save_config", Mode::Task, {"config"}, [](CommandContext& ctx) {
    // Any value is accepted, a null included.
    const auto doc = ctx.args.req<Json>("config");
    // The conversion puts the keys in order before the document is handed on: {"b":1,"a":2} is
    // passed with a before b.
    return reply(settings(ctx).save_config(SortedJson(doc)));
  });
  router.add("get_transcription_config", Mode::Task, {},
             [](CommandContext& ctx) { return reply(settings(ctx).get_transcription_config()); });
  router.add("save_transcription_config", Mode::Task, {"config"}, [](CommandContext& ctx) {
    // Taken as raw Json, so the document's structure is not checked at this point.
    const auto doc = ctx.args.req<Json>("config");
    return reply(settings(ctx).save_transcription_config(SortedJson(doc)));
  });
  router.add("get_deepgram_api_key", Mode::Task, {},
             [](CommandContext& ctx) { return reply(settings(ctx).get_deepgram_api_key()); });
}

}  // namespace sonvale::commands
