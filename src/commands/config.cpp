#include "commands/config.h"

#include "core/app.h"
#include "core/router.h"
#include "settings/settings.h"

namespace sonvale::commands {

namespace {

Result<Json> to_wire(Result<SortedJson> r) {
  if (!r) return r.error();
  return Json(*r);  // objects stay in key order
}

Result<Json> done(const Status& s) {
  if (!s) return s.error();
  return Json(nullptr);
}

Settings& settings(CommandContext& ctx) { return ctx.app.state().get<Settings>(); }

}  // namespace

void register_config_commands(Router& router) {
  router.add("get_config", Mode::Task, [](CommandContext& ctx) { return to_wire(settings(ctx).get_config()); });
  router.add("save_config", Mode::Task, [](CommandContext& ctx) {
    // Any value is accepted, a null included.
    const auto doc = ctx.args.req<Json>("config");
    return done(settings(ctx).save_config(SortedJson(doc)));
  });
  router.add("get_transcription_config", Mode::Task,
             [](CommandContext& ctx) { return to_wire(settings(ctx).get_transcription_config()); });
  router.add("save_transcription_config", Mode::Task, [](CommandContext& ctx) {
    const auto doc = ctx.args.req<Json>("config");
    return done(settings(ctx).save_transcription_config(SortedJson(doc)));
  });
  router.add("get_deepgram_api_key", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto key = settings(ctx).get_deepgram_api_key();
    if (!key) return key.error();
    return Json(*key);
  });
}

}  // namespace sonvale::commands
