/*
 * Gives the pages the recordings library. Handlers decode their arguments, pass them with the
 * needed services to a function of `recordings`, and turn its result into the answer. Loading,
 * importing and deleting also receive the RecordingSessions from the application state, the same
 * object that the streaming commands use for recordings in progress.
 */
#include "commands/recordings.h"

#include "ai/meeting_summary.h"
#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "library/db.h"
#include "library/recording_sessions.h"
#include "library/recordings.h"
#include "library/recordings_listing.h"
#include "settings/secrets.h"

namespace sonvale::commands {

namespace {

Db& db(CommandContext& c) { return c.app.state().get<Db>(); }

}  // namespace

void register_recordings_commands(Router& router) {
  // The whole library in one answer: written as JSON text, not as a tree.
  router.add_text("load_recordings", Mode::Task, {}, [](CommandContext& c) {
    return reply(recordings::load_recordings_json(db(c), c.app.state().get<RecordingSessions>()));
  });

  router.add("import_audio_file", Mode::Task, {"sourcePath", "originalName"}, [](CommandContext& c) {
    auto source = c.args.req<std::string>("sourcePath");
    // A missing name stays an empty optional; no substitute is derived from the source path at
    // this point.
    auto original = c.args.opt<std::string>("originalName");
    return reply(recordings::import_audio_file(db(c), c.app.state().get<RecordingSessions>(), c.app.runtime(),
                                               source, original));
  });

  router.add("generate_meeting_summary", Mode::Task, {"recordingId", "providerCfg", "promptTemplate", "timeoutMs"},
             [](CommandContext& c) {
               auto id = c.args.req<std::string>("recordingId");
               auto cfg = c.args.req<ai::ProviderConfig>("providerCfg");
               auto tmpl = c.args.req<std::string>("promptTemplate");
               auto timeout = c.args.opt<uint64_t>("timeoutMs");
               // The page's timeout is not used directly: summary_time_limit receives the
               // optional, empty or not, and what it returns is the limit that applies. The secret
               // store is passed by pointer and stays owned by the application state.
               return reply(recordings::generate_meeting_summary(db(c), c.app.runtime(), id, cfg, tmpl,
                                                                 recordings::summary_time_limit(timeout),
                                                                 &c.app.state().get<secrets::SecretStore>()));
             });

  router.add("rename_recording", Mode::Task, {"id", "newTitle"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    auto title = c.args.req<std::string>("newTitle");
    return reply(recordings::rename_recording(db(c), id, title));
  });

  router.add("update_recording_transcription", Mode::Task, {"id", "transcription"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    auto text = c.args.req<std::string>("transcription");
    return reply(recordings::update_transcription(db(c), id, text));
  });

  router.add("update_recording_utterances", Mode::Task, {"id", "utterances"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    // The list is decoded as a whole before the update is called, so the service gets a complete
    // list and not one element at a time.
    auto utterances = c.args.req<std::vector<Utterance>>("utterances");
    return reply(recordings::update_utterances(db(c), id, utterances));
  });

  // The page expects `true` for a deletion, not the usual null.
  router.add("delete_recording", Mode::Task, {"id"}, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    // A failed deletion returns its error from here, so `true` is reached only after success. The
    // lambda spells out Result<Json> because its last line returns a plain Json, from which
    // another type would be deduced.
    SONVALE_TRY(recordings::delete_recording(db(c), c.app.state().get<RecordingSessions>(), id));
    return Json(true);
  });

  router.add("get_waveform_peaks", Mode::Task, {"filePath", "buckets"}, [](CommandContext& c) {
    auto path = c.args.req<std::string>("filePath");
    auto buckets = c.args.req<uint64_t>("buckets");
    // Works from a file path and not from a recording's id, so it needs no database. The bucket
    // count is passed on as decoded, zero included.
    return reply(recordings::get_waveform_peaks(c.app.runtime(), path, buckets));
  });
}

}  // namespace sonvale::commands
