#include "commands/deepgram.h"

#include "cloud/deepgram.h"
#include "core/router.h"

namespace sonvale::commands {

void register_deepgram_commands(Router& router) {
  router.add("transcribe_audio", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto file = ctx.args.req<std::string>("filePath");
    auto key = ctx.args.req<std::string>("apiKey");
    auto language = ctx.args.req<std::string>("language");
    auto model = ctx.args.req<std::string>("model");
    auto text = deepgram::transcribe(file, key, language, model);
    if (!text) return text.error();
    return Json(std::move(text.value()));
  });
}

}  // namespace sonvale::commands
