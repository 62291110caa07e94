/*
 * Registers the command that transcribes an audio file through Deepgram. The key comes from the
 * caller with each request and is not looked up in the settings here.
 */
#include "commands/deepgram.h"

#include "cloud/deepgram.h"
#include "commands/reply.h"
#include "core/router.h"

namespace sonvale::commands {

void register_deepgram_commands(Router& router) {
  router.add("transcribe_audio", Mode::Task, {"filePath", "apiKey", "language", "model"}, [](CommandContext& ctx) {
    auto file = ctx.args.req<std::string>("filePath");
    auto key = ctx.args.req<std::string>("apiKey");
    auto language = ctx.args.req<std::string>("language");
    auto model = ctx.args.req<std::string>("model");
    return reply(deepgram::transcribe(file, key, language, model));
  });
}

}  // namespace sonvale::commands
