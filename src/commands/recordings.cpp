#include "commands/recordings.h"

#include "core/app.h"
#include "core/router.h"
#include "library/db.h"
#include "ai/meeting_summary.h"
#include "library/recording_sessions.h"
#include "library/recordings.h"
#include "settings/secrets.h"

namespace sonvale::commands {

namespace {

Result<Json> recording_result(Result<Recording> r) {
  if (!r) return r.error();
  return to_json(*r);
}

}  // namespace

void register_recordings_commands(Router& router) {
  router.add("load_recordings", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto list = recordings::load_recordings(c.app.state().get<Db>(), c.app.state().get<RecordingSessions>());
    if (!list) return list.error();
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(list->size());
    for (auto& r : *list) out.push_back(to_json(std::move(r)));
    return out;
  });

  router.add("import_audio_file", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto source = c.args.req<std::string>("sourcePath");
    auto original = c.args.opt<std::string>("originalName");
    return recording_result(recordings::import_audio_file(c.app.state().get<Db>(),
                                                          c.app.state().get<RecordingSessions>(),
                                                          c.app.runtime(), source, original));
  });

  router.add("generate_meeting_summary", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("recordingId");
    auto cfg = c.args.req<ai::ProviderConfig>("providerCfg");
    auto tmpl = c.args.req<std::string>("promptTemplate");
    auto timeout = c.args.opt<uint64_t>("timeoutMs");
    return recording_result(recordings::generate_meeting_summary(
        c.app.state().get<Db>(), c.app.runtime(), id, cfg, tmpl, recordings::summary_time_limit(timeout),
        &c.app.state().get<secrets::SecretStore>()));
  });

  router.add("rename_recording", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    auto title = c.args.req<std::string>("newTitle");
    return recording_result(recordings::rename_recording(c.app.state().get<Db>(), id, title));
  });

  router.add("update_recording_transcription", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    auto text = c.args.req<std::string>("transcription");
    return recording_result(recordings::update_transcription(c.app.state().get<Db>(), id, text));
  });

  router.add("update_recording_utterances", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    auto utterances = c.args.req<std::vector<Utterance>>("utterances");
    return recording_result(recordings::update_utterances(c.app.state().get<Db>(), id, utterances));
  });

  router.add("delete_recording", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    SONVALE_TRY(recordings::delete_recording(c.app.state().get<Db>(), c.app.state().get<RecordingSessions>(), id));
    return Json(true);
  });

  router.add("get_waveform_peaks", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto path = c.args.req<std::string>("filePath");
    auto buckets = c.args.req<uint64_t>("buckets");
    auto peaks = recordings::get_waveform_peaks(c.app.runtime(), path, buckets);
    if (!peaks) return peaks.error();
    return to_json(*peaks);
  });
}

}  // namespace sonvale::commands
