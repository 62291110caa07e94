/*
 * Registers the commands that set the prompt language and try out a provider configuration. Both
 * work on objects held in the app state, which the handlers look up when they run, not at
 * registration.
 */
#include "commands/ai.h"

#include "ai/connection_test.h"
#include "ai/provider.h"
#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"

namespace sonvale::commands {

void register_ai_commands(Router& router) {
  router.add("set_prompt_language", Mode::Immediate, {"language"}, [](CommandContext& c) -> Result<Json> {
    auto language = c.args.req<std::string>("language");
    // The language object is shared through the app state, so other commands that read it see the
    // change from their next read on.
    c.app.state().get<ai::prompts::PromptLanguage>().set_from_code(language);
    return Json();
  });

  router.add("ai_coach_test_connection", Mode::Task, {"providerCfg"}, [](CommandContext& c) {
    auto cfg = c.args.req<ai::ProviderConfig>("providerCfg");
    return reply(ai::test_connection(cfg, &c.app.state().get<secrets::SecretStore>(), c.app.runtime()));
  });
}

}  // namespace sonvale::commands
