// The settings service: loads and saves the page's settings files (their
// places, defaults and text form are in settings/config.h) and keeps their
// service keys in the credential store.
//
// The page owns the files' contents; the service stores and returns
// documents as they are (objects sorted by key), supplies built-in defaults
// for missing files, and reads only the interface language and the Deepgram
// key itself.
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
// Guarantees: every member may be called from several threads; the loads
// and saves of one file are serialised by a lock of that file's own. What
// the service remembers of a file (the refusal above, keys the page never
// saw) belongs to the instance: two instances share only the files and the
// store. Errors come back as texts and never quote a service key.
#pragma once

#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace sonvale {

namespace secrets {
class SecretStore;
}

class Settings {
 public:
  // `store` keeps the service keys; it must outlive the service.
  explicit Settings(secrets::SecretStore& store);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The application settings as the page gets them: the file (or the
  // defaults when there is none) with the stored keys in place.
  Result<SortedJson> get_config();
  Status save_config(const SortedJson& doc);
  // The same for the older file.
  Result<SortedJson> get_transcription_config();
  Status save_transcription_config(const SortedJson& doc);

  // transcription.apiKey of the application settings unless it is blank
  // (Unicode white space only), else the older file's apiKey as it is, else
  // "". Fails when either file that had to be read cannot be.
  Result<std::string> get_deepgram_api_key();

  // True when the saved interface language is exactly "es"; see
  // config::ui_locale.
  bool ui_locale() const;

 private:
  struct File;
  Result<SortedJson> load(File& file);
  Status save(File& file, const SortedJson& doc);

  secrets::SecretStore& store_;
  std::unique_ptr<File> app_;
  std::unique_ptr<File> transcription_;
};

}  // namespace sonvale
