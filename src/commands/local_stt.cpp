/*
 * Registers the on-device speech-to-text commands: status, transcribing raw PCM or a file, and
 * fetching or deleting models. All work on the shared LocalStt. Transcribing and deleting are sent
 * to the blocking pool, and their lambdas may borrow locals because the handler waits for the
 * result. Download and delete first resolve the model key to a spec and stop there if that fails.
 */
#include "commands/local_stt.h"

#include <algorithm>

#include "commands/reply.h"
#include "core/app.h"
#include "core/jobs.h"
#include "core/router.h"
#include "local_stt/service.h"

namespace sonvale::commands {

namespace {

using local_stt::LocalStt;

// A header value of visible ASCII and tabs only; anything else is ignored.
bool readable_header(const std::string& v) {
  // Bytes from 0x80 up fail whether char is signed or not: 0xC3 is -61 and below 0x20, or 195 and
  // above 0x7e. An empty text passes, since all_of is true for an empty range.
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

LocalStt& service(CommandContext& ctx) { return ctx.app.state().get<LocalStt>(); }

}  // namespace

void register_local_stt_commands(Router& router) {
  router.add("local_stt_status", Mode::Immediate, {}, [](CommandContext& ctx) { return service(ctx).status(); });

  router.add("local_stt_transcribe_pcm", Mode::Task, Params::raw_body({"x-language"}),
             [](CommandContext& ctx) -> Result<Json> {
               const auto& body = ctx.args.raw_body();
               if (!body) return Error("expected a raw PCM body");
               std::optional<std::string> language;
               // A missing or unreadable header is no error; language stays empty and the
               // transcription goes ahead without one.
               if (auto h = ctx.args.header("x-language"); h && readable_header(*h))
                 language = local_stt::engine::whisper_language(*h);
               auto& stt = service(ctx);
               return reply(ctx.app.runtime().run_blocking([&] { return stt.transcribe_pcm(*body, language); }));
             });

  router.add("transcribe_audio_local", Mode::Task, {"filePath", "language"}, [](CommandContext& ctx) {
    auto file_path = ctx.args.req<std::string>("filePath");
    // Passed on as the page's raw setting, unlike the PCM command, which maps its header to a
    // whisper language here.
    auto language_setting = ctx.args.req<std::string>("language");
    auto& stt = service(ctx);
    return reply(ctx.app.runtime().run_blocking([&] { return stt.transcribe_file(file_path, language_setting); }));
  });

  router.add("local_stt_download", Mode::Task, {"model"}, [](CommandContext& ctx) -> Result<Json> {
    auto key = ctx.args.req<std::string>("model");
    auto& stt = service(ctx);
    auto spec = stt.find_model(key);
    // An unknown key ends the command before a download starts or progress is sent.
    if (!spec) return spec.error();
    auto& events = ctx.app.events();
    // The callback keeps only a reference to the app's event sink and sends each progress report
    // on as it arrives.
    return reply(stt.download(*spec, [&events](const local_stt::Progress& p) {
      emit_progress(events, "local-stt:progress", p.to_json());
    }));
  });

  router.add("local_stt_delete", Mode::Task, {"model"}, [](CommandContext& ctx) -> Result<Json> {
    auto key = ctx.args.req<std::string>("model");
    auto& stt = service(ctx);
    auto spec = stt.find_model(key);
    if (!spec) return spec.error();
    return reply(ctx.app.runtime().run_blocking([&] { return stt.remove(*spec); }));
  });
}

}  // namespace sonvale::commands
