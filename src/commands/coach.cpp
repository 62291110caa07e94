/*
 * Registers the live copilot's commands for suggesting, elaborating and cancelling. The two run
 * commands bundle the app's shared services with coach_services and hand them over together with
 * the decoded request. Cancelling needs none of that bundle: it looks up the run id in the same
 * CoachState that the runs were given.
 */
#include "commands/coach.h"

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_state.h"
#include "ai/copilot/elaborate.h"
#include "ai/copilot/suggest.h"
#include "ai/provider.h"
#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"

namespace sonvale::commands {

namespace {

// Filled by position, so the order must follow the members of CoachServices. The knowledge base is
// fetched with try_get because the app may run without one; the other services are fetched with
// get and are expected to be there.
ai::coach::CoachServices coach_services(CommandContext& c) {
  auto& state = c.app.state();
  return {state.get<ai::coach::CoachState>(),
          c.app.events(),
          c.app.runtime(),
          state.try_get<ai::coach::CoachKnowledge>(),
          state.get<ai::prompts::PromptLanguage>(),
          &state.get<secrets::SecretStore>()};
}

}  // namespace

void register_coach_commands(Router& router) {
  router.add("ai_coach_suggest", Mode::Task,
             {"runId", "providerCfg", "systemDoc", "transcript", "projectId", "responseMode", "timeoutMs"},
             [](CommandContext& c) {
               ai::coach::SuggestRequest r;
               r.run_id = c.args.req<std::string>("runId");
               r.provider_cfg = c.args.req<ai::ProviderConfig>("providerCfg");
               r.system_doc = c.args.req<std::string>("systemDoc");
               r.transcript = c.args.req<std::string>("transcript");
               // The last three arguments stay optional in the request, so the run can tell a
               // missing value from an empty text or a timeout of 0.
               r.project_id = c.args.opt<std::string>("projectId");
               r.response_mode = c.args.opt<std::string>("responseMode");
               r.timeout_ms = c.args.opt<uint64_t>("timeoutMs");
               return reply(ai::coach::run_suggestion(coach_services(c), r));
             });

  // Params is written out because a plain list of names could not carry the unique-keys rule for
  // input.
  router.add("ai_coach_elaborate", Mode::Task, Params{"input"}.with_unique_keys("input"), [](CommandContext& c) {
    const auto input = c.args.req<ai::coach::ElaborateRequest>("input");
    return reply(ai::coach::run_elaborate(coach_services(c), input));
  });

  router.add("ai_coach_cancel", Mode::Immediate, {"runId"}, [](CommandContext& c) -> Result<Json> {
    auto run_id = c.args.req<std::string>("runId");
    // The return value of cancel is itself the answer.
    return Json(c.app.state().get<ai::coach::CoachState>().cancel(run_id));
  });
}

}  // namespace sonvale::commands
