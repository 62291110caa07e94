#include "commands/streaming_recording.h"

#include "core/app.h"
#include "core/router.h"
#include "library/streaming_recording.h"

namespace sonvale::commands {

void register_streaming_recording_commands(Router& router) {
  router.add("start_recording_stream", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto rate = c.args.req<uint32_t>("sampleRate");
    auto channels = c.args.req<uint16_t>("channels");
    auto& st = c.app.state();
    auto id = streaming_recording::start(st.get<RecordingSessions>(), st.get<UpdatesManager>().gate(),
                                         st.get<RecordingMirrorStore>(), rate, channels);
    if (!id) return id.error();
    return Json(*id);
  });

  router.add("write_audio_chunk", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("sessionId");
    auto chunk = c.args.req<std::vector<uint8_t>>("chunk");
    SONVALE_TRY(streaming_recording::write_chunk(c.app.state().get<RecordingSessions>(), c.app.runtime(), id,
                                                 chunk.data(), chunk.size()));
    return Json(nullptr);
  });

  router.add("finalize_recording", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("sessionId");
    auto duration = c.args.req<double>("duration");
    auto title = c.args.req<std::string>("title");
    auto folder = c.args.opt<std::string>("folderId");
    auto& st = c.app.state();
    auto r = streaming_recording::finalize(st.get<RecordingSessions>(), st.get<UpdatesManager>().gate(),
                                           st.get<Db>(), c.app.runtime(), id, duration, title, folder);
    if (!r) return r.error();
    return to_json(std::move(*r));
  });

  router.add("abort_recording", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("sessionId");
    auto& st = c.app.state();
    SONVALE_TRY(streaming_recording::abort(st.get<RecordingSessions>(), st.get<UpdatesManager>().gate(), id));
    return Json(nullptr);
  });
}

}  // namespace sonvale::commands
