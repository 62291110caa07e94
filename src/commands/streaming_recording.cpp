/*
 * Takes a recording from its start through blocks of audio to finalize or abort. What lasts
 * between the calls lives in the RecordingSessions of the application state, and after the start
 * each call names its session by id. Start, finalize and abort also receive the gate of the
 * UpdatesManager, which the update commands use too; writing a block does not touch it.
 */
#include "commands/streaming_recording.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "library/streaming_recording.h"
#include "shell/updates.h"

namespace sonvale::commands {

void register_streaming_recording_commands(Router& router) {
  router.add("start_recording_stream", Mode::Task, {"sampleRate", "channels"}, [](CommandContext& c) {
    auto rate = c.args.req<uint32_t>("sampleRate");
    auto channels = c.args.req<uint16_t>("channels");
    auto& st = c.app.state();
    return reply(streaming_recording::start(st.get<RecordingSessions>(), st.get<UpdatesManager>().gate(),
                                            st.get<RecordingMirrorStore>(), rate, channels));
  });

  // The page sends each block as a raw body; the JSON form (the bytes as an
  // array of numbers) is still taken.
  router.add("write_audio_chunk", Mode::Task,
             Params::keys_or_raw_body({"sessionId", "chunk"}, {"x-session-id"}).with_byte_array("chunk"),
             [](CommandContext& c) {
               auto& sessions = c.app.state().get<RecordingSessions>();
               // A raw body holds nothing but audio bytes, so the session id has to come from the
               // header. The bytes are lent to write_chunk as pointer and size, without first
               // copying them into a vector as the JSON form does.
               if (const auto& body = c.args.raw_body()) {
                 auto id = c.args.req_header("x-session-id");
                 const auto* data = reinterpret_cast<const uint8_t*>(body->data());
                 return reply(streaming_recording::write_chunk(sessions, c.app.runtime(), id, data, body->size()));
               }
               auto id = c.args.req<std::string>("sessionId");
               // This vector owns the decoded bytes and ends with the handler, so write_chunk must
               // be done with the pointer, or have copied the data, when it returns.
               auto chunk = c.args.req<std::vector<uint8_t>>("chunk");
               return reply(
                   streaming_recording::write_chunk(sessions, c.app.runtime(), id, chunk.data(), chunk.size()));
             });

  router.add("finalize_recording", Mode::Task, {"sessionId", "duration", "title", "folderId"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("sessionId");
    auto duration = c.args.req<double>("duration");
    auto title = c.args.req<std::string>("title");
    // Without a folderId the empty optional is passed on. The duration above is the page's own
    // figure; it is not worked out here from the blocks written.
    auto folder = c.args.opt<std::string>("folderId");
    auto& st = c.app.state();
    return reply(streaming_recording::finalize(st.get<RecordingSessions>(), st.get<UpdatesManager>().gate(),
                                               st.get<Db>(), c.app.runtime(), id, duration, title, folder));
  });

  router.add("abort_recording", Mode::Task, {"sessionId"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("sessionId");
    auto& st = c.app.state();
    return reply(streaming_recording::abort(st.get<RecordingSessions>(), st.get<UpdatesManager>().gate(), id));
  });
}

}  // namespace sonvale::commands
