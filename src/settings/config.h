// The settings files of the page: "appConfig.json" (the application settings)
// and "transcriptionConfig.json" (an older flat set of transcription
// settings), both in the settings folder <data dir>/Sonvale.
//
// The page owns their contents; the back end stores and returns documents as
// they are (objects sorted by key), supplies built-in defaults for missing
// files, and reads only the interface language and the Deepgram key itself.
//
// The service keys (transcription.apiKey, aiCoach.providers.<id>.apiKey,
// aiCoach.orv.apiKey, and the top-level apiKey of transcriptionConfig.json)
// never reach the files: a save moves them to the credential store and a
// load puts them back in place. Keys that an older file holds in clear text
// are still read, and move to the store on the next save.
//
// A file that could not be read or parsed by the last load that handed it to
// the page is never overwritten: until a load succeeds (or the file is
// removed), its saves are refused.
//
// Every function may be called from several threads; saves and loads of one
// file are serialised within the process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace sonvale {
namespace secrets {
class SecretStore;
}
}  // namespace sonvale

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
// anew on every call, never creates anything and never fails.
bool ui_locale();

// The file form of a document: pretty-printed with two spaces, members in
// key order, UTF-8 kept as is, no final line break. Fails (with the JSON
// library's text) only on strings that are not valid UTF-8.
Result<std::string> to_file_text(const SortedJson& doc);
// Parses one JSON document. The error says what was expected and where,
// without quoting the offending text (it may be part of a key).
Result<SortedJson> parse_document(std::string_view text);

// The services behind the commands. The overloads without a store use the
// process's credential store.
Result<SortedJson> get_config();
Result<SortedJson> get_config(secrets::SecretStore& store);
Status save_config(const SortedJson& doc);
Status save_config(const SortedJson& doc, secrets::SecretStore& store);
Result<SortedJson> get_transcription_config();
Result<SortedJson> get_transcription_config(secrets::SecretStore& store);
Status save_transcription_config(const SortedJson& doc);
Status save_transcription_config(const SortedJson& doc, secrets::SecretStore& store);
Result<std::string> get_deepgram_api_key();
Result<std::string> get_deepgram_api_key(secrets::SecretStore& store);

}  // namespace sonvale::config
