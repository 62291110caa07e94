// The settings files of the page: "appConfig.json" (the application settings)
// and "transcriptionConfig.json" (an older flat set of transcription
// settings), both in the settings folder <data dir>/Sonvale: where they are,
// their built-in defaults and their text form. Loading and saving them goes
// through the settings service (settings/settings.h).
//
// Nothing here holds state: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace sonvale::config {

inline constexpr std::string_view kAppConfigFile = "appConfig.json";
inline constexpr std::string_view kTranscriptionConfigFile = "transcriptionConfig.json";

// <data dir>/Sonvale, or "Cannot find data dir".
Result<std::filesystem::path> config_dir();
// Creates the settings folder (owner-only) and its missing parents.
Status ensure_config_dir();

SortedJson default_app_config();
SortedJson default_transcription_config();

// True when the saved interface language is exactly "es". Reads the file
// anew on every call, never creates anything and never fails. Holders of the
// settings service ask it (`Settings::ui_locale`); this reader is for code
// that has no service at hand.
bool ui_locale();

// The number of threads the user gave on-device transcription: the saved
// `transcription.localThreads` when it is a whole number (any sign; the
// engine decides what it accepts), else none. Like `ui_locale`, it reads
// the file anew on every call, never creates anything and never fails.
std::optional<int64_t> local_stt_threads();

// The file form of a document: pretty-printed with two spaces, members in
// key order, UTF-8 kept as is, no final line break. Fails (with the JSON
// library's text) only on strings that are not valid UTF-8.
Result<std::string> to_file_text(const SortedJson& doc);
// Parses one JSON document. The error says what was expected and where,
// without quoting the offending text (it may be part of a key). A document
// nested deeper than kMaxJsonDepth is refused with kJsonTooDeep.
Result<SortedJson> parse_document(std::string_view text);

// The member `name` of an object, or null when `node` is not an object or
// has no such member.
const SortedJson* member(const SortedJson& node, const char* name);

}  // namespace sonvale::config
