/*
 * Registers the commands for the local model engine: its runtime, its models, benchmarks, and the
 * catalogue and registry. Nearly all of them forward to the one LocalEngine in the app state, so
 * they share its current model and running process. Calls that can fail go through reply, while
 * those that simply produce a value build their JSON directly.
 */
#include "commands/engine.h"

#include "ai/engine/catalog.h"
#include "ai/engine/local_engine.h"
#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"

namespace sonvale::commands {

namespace {

using ai::LocalEngine;

// Returns a reference to the shared engine; a copy would act on a state that the other commands do
// not see.
LocalEngine& engine(CommandContext& c) { return c.app.state().get<LocalEngine>(); }

}  // namespace

void register_engine_commands(Router& router) {
  router.add("engine_status", Mode::Task, {}, [](CommandContext& c) -> Result<Json> { return engine(c).status(); });
  router.add("engine_install", Mode::Task, {}, [](CommandContext& c) { return reply(engine(c).install(c.app)); });
  router.add("engine_start", Mode::Task, {}, [](CommandContext& c) { return reply(engine(c).start(c.app)); });
  router.add("engine_stop", Mode::Task, {}, [](CommandContext& c) -> Result<Json> {
    engine(c).stop();
    // stop yields nothing to report, so the answer is a default Json, which is null.
    return Json();
  });
  router.add("engine_installed_models", Mode::Task, {},
             [](CommandContext& c) { return reply(engine(c).installed_models(c.app)); });

  router.add("engine_pull_model", Mode::Task, {"model"}, [](CommandContext& c) {
    auto model = c.args.req<std::string>("model");
    return reply(engine(c).pull_model(c.app, model));
  });
  router.add("engine_delete_model", Mode::Task, {"model"}, [](CommandContext& c) {
    auto model = c.args.req<std::string>("model");
    return reply(engine(c).delete_model(c.app, model));
  });
  router.add("engine_warmup", Mode::Task, {"model"}, [](CommandContext& c) {
    auto model = c.args.req<std::string>("model");
    return reply(engine(c).warmup(model));
  });
  router.add("engine_set_model", Mode::Immediate, {"model"}, [](CommandContext& c) -> Result<Json> {
    // Takes only the name and returns no outcome, so the caller gets null whatever name it sent.
    engine(c).set_current_model(c.args.req<std::string>("model"));
    return Json();
  });
  router.add("engine_benchmark", Mode::Task, {"model"}, [](CommandContext& c) {
    auto model = c.args.req<std::string>("model");
    return reply(engine(c).benchmark(c.app, model));
  });
  router.add("engine_runtime_info", Mode::Task, {}, [](CommandContext& c) { return reply(engine(c).runtime_info()); });

  router.add("engine_system_info", Mode::Immediate, {},
             [](CommandContext& c) -> Result<Json> { return engine(c).system_info().to_json(); });
  router.add("engine_library_base", Mode::Immediate, {},
             [](CommandContext& c) -> Result<Json> { return Json(engine(c).library_base()); });
  router.add("engine_catalog", Mode::Immediate, {}, [](CommandContext&) -> Result<Json> {
    // An array from the start, so an empty catalogue is still [] for the page. Entries keep the
    // order in which the catalogue lists them.
    Json out = Json::array();
    for (const auto& e : ai::catalog::entries()) out.push_back(e.to_json());
    return out;
  });
  router.add("engine_catalog_with_fit", Mode::Immediate, {"vramOverrideMb"}, [](CommandContext& c) -> Result<Json> {
    // An absent override stays an empty optional, which the callee can tell apart from an override
    // of 0.
    auto override_mb = c.args.opt<uint32_t>("vramOverrideMb");
    // Read once, so the RAM and VRAM figures come from the same snapshot. The measured VRAM is
    // passed along even with an override: for 8192 the callee receives both numbers and makes the
    // choice.
    auto sys = engine(c).system_info();
    return ai::catalog::catalog_with_fit(sys.total_ram_mb, sys.vram_available_mb, override_mb);
  });
  router.add("engine_registry", Mode::Task, {"vramOverrideMb", "forceRefresh"}, [](CommandContext& c) {
    auto override_mb = c.args.opt<uint32_t>("vramOverrideMb");
    // The registry is refreshed by force only on request; a missing flag means false.
    auto force = c.args.opt<bool>("forceRefresh").value_or(false);
    return reply(engine(c).ranked_registry(override_mb, force));
  });
}

}  // namespace sonvale::commands
