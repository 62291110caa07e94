/*
 * Registers the copilot's helper commands: decisions and their cancelling, title suggestions, and
 * filing recordings into folders. Each handler reads its arguments, gathers the shared objects it
 * needs from the app state, makes one call into the copilot code and passes the outcome to reply.
 * A decision and its cancel command meet only in the shared OrvState, with the run id as the link.
 */
#include "commands/ai_helpers.h"

#include "ai/copilot/decide.h"
#include "ai/copilot/folder_suggest.h"
#include "ai/copilot/organize.h"
#include "ai/copilot/title.h"
#include "ai/provider.h"
#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "library/db.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"
#include "settings/settings.h"

namespace sonvale::commands {

namespace {

// A borrowed pointer into the app state; the callee must not free it.
secrets::SecretStore* credentials(CommandContext& c) { return &c.app.state().get<secrets::SecretStore>(); }

// Read once as a command starts its work and passed on as a plain bool, so a language change
// during a run does not reach that run.
bool english(CommandContext& c) { return c.app.state().get<ai::prompts::PromptLanguage>().english(); }

}  // namespace

void register_ai_helper_commands(Router& router) {
  router.add("ai_coach_decide", Mode::Task, {"input"}, [](CommandContext& c) {
    auto input = c.args.req<ai::orv::OrvRequest>("input");
    // Lives on this handler's stack, so it is valid only until run_decision returns.
    const ai::orv::DecisionSources sources{c.app.state().get<Settings>(), credentials(c)};
    return reply(ai::orv::run_decision(c.app.state().get<ai::orv::OrvState>(), sources, input));
  });

  router.add("ai_coach_cancel_decision", Mode::Immediate, {"runId"}, [](CommandContext& c) {
    auto run_id = c.args.req<std::string>("runId");
    // Must use the same OrvState that ai_coach_decide gives to run_decision, or the id would have
    // nothing to match.
    return reply(c.app.state().get<ai::orv::OrvState>().cancel(run_id));
  });

  router.add("suggest_title_from_transcript", Mode::Task, {"transcript", "model", "cloud"}, [](CommandContext& c) {
    ai::title::TitleRequest request;
    request.transcript = c.args.req<std::string>("transcript");
    request.model = c.args.opt<std::string>("model");
    // Without the flag the request is marked as not cloud.
    request.cloud = c.args.opt<bool>("cloud").value_or(false);
    // The explicit Result<std::string> fixes the type that reply is called with, whatever form the
    // title call returns.
    return reply(Result<std::string>(ai::title::suggest_title_from_transcript(
        request, c.app.state().get<ai::title::LocalModelEngine>(), credentials(c))));
  });

  router.add("suggest_recording_folder", Mode::Task, {"providerCfg", "recordingId"}, [](CommandContext& c) {
    auto cfg = c.args.req<ai::ProviderConfig>("providerCfg");
    auto recording_id = c.args.req<std::string>("recordingId");
    return reply(ai::folder_assistant::suggest_recording_folder(c.app.state().get<Db>(), c.app.runtime(),
                                                                recording_id, cfg, english(c), credentials(c)));
  });

  router.add("assistant_organize", Mode::Task, {"providerCfg", "request"}, [](CommandContext& c) {
    auto cfg = c.args.req<ai::ProviderConfig>("providerCfg");
    auto request = c.args.req<std::string>("request");
    return reply(ai::folder_assistant::organize(c.app.state().get<Db>(), c.app.runtime(), cfg, request, english(c),
                                                credentials(c)));
  });
}

}  // namespace sonvale::commands
