// The library listing written straight as the JSON text the page receives.
//
// A large library answers tens of megabytes; building a `Recording` and then
// a JSON tree for each row cost as much as the query. Here each row of the
// listing statement is written as text while it is read, and the JSON the
// database keeps (utterances, preview peaks, summary) is copied as it is
// when it is already in the writer's form. The text is byte for byte what
// writing `to_json` of each recording of `load_recordings` gives: the same
// rows, keys, number forms and repair of ill-formed UTF-8.
#pragma once

#include "core/json_text.h"
#include "core/result.h"
#include "library/db.h"
#include "library/recording_sessions.h"

namespace sonvale::recordings {

// `load_recordings` (the repair of interrupted recordings, the listing and
// the back-fill of missing preview peaks, with the same errors), answered
// as a JSON array of `Recording`.
Result<JsonText> load_recordings_json(Db& db, const RecordingSessions& sessions);

}  // namespace sonvale::recordings
