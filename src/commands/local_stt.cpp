#include "commands/local_stt.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/jobs.h"
#include "core/router.h"
#include "local_stt/file_job.h"
#include "local_stt/service.h"

namespace sonvale::commands {

namespace {

using local_stt::LocalStt;

Result<local_stt::models::ModelSpec> model_arg(const LocalStt& stt, const std::string& key) {
  auto spec = local_stt::models::find(stt.catalog(), key);
  if (!spec) return Error(fmt::format("unknown model {}", key));
  return *spec;
}

// A header value of visible ASCII and tabs only; anything else is ignored.
bool readable_header(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

void register_local_stt_commands(Router& router) {
  router.add("local_stt_status", Mode::Immediate,
             [](CommandContext& ctx) -> Result<Json> { return ctx.app.state().get<LocalStt>().status(); });

  router.add("local_stt_transcribe_pcm", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    const auto& body = ctx.args.raw_body();
    if (!body) return Error("expected a raw PCM body");
    std::optional<std::string> language;
    if (auto h = ctx.args.header("x-language"); h && readable_header(*h))
      language = local_stt::engine::whisper_language(*h);
    auto& stt = ctx.app.state().get<LocalStt>();
    auto model = stt.require_model();
    if (!model) return model.error();
    auto segments = ctx.app.runtime().run_blocking(
        [&] { return stt.transcribe_pcm(*body, language, model->first, model->second); });
    if (!segments) return segments.error();
    return local_stt::engine::to_json(*segments);
  });

  router.add("transcribe_audio_local", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto file_path = ctx.args.req<std::string>("filePath");
    auto language_setting = ctx.args.req<std::string>("language");
    auto& stt = ctx.app.state().get<LocalStt>();
    auto model = stt.require_model();
    if (!model) return model.error();
    auto language = local_stt::engine::whisper_language(language_setting);
    auto text = ctx.app.runtime().run_blocking([&]() -> Result<std::string> {
      return local_stt::transcribe_file(file_path, model->first.id, model->second, language, stt.engine());
    });
    if (!text) return text.error();
    return Json(*text);
  });

  router.add("local_stt_download", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto key = ctx.args.req<std::string>("model");
    auto& stt = ctx.app.state().get<LocalStt>();
    auto spec = model_arg(stt, key);
    if (!spec) return spec.error();
    auto& events = ctx.app.events();
    auto st = stt.download(*spec, [&events](const local_stt::Progress& p) {
      emit_progress(events, "local-stt:progress", p.to_json());
    });
    if (!st) return st.error();
    return Json(nullptr);
  });

  router.add("local_stt_delete", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto key = ctx.args.req<std::string>("model");
    auto& stt = ctx.app.state().get<LocalStt>();
    auto spec = model_arg(stt, key);
    if (!spec) return spec.error();
    auto st = ctx.app.runtime().run_blocking([&]() -> Status { return stt.remove(*spec); });
    if (!st) return st.error();
    return Json(nullptr);
  });
}

}  // namespace sonvale::commands
