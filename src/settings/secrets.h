// The credential store: where the service keys of the settings live instead
// of the settings files.
//
// Two back ends answer the same interface:
// - the Secret Service (libsecret): one item per key, schema
//   "com.sonvale.app.settings" with the single attribute "key", stored in the
//   default collection and labelled "Sonvale: <key path>";
// - an owner-only (0600) JSON file "secrets.json" in the settings folder,
//   written atomically, for desktops where no Secret Service answers.
// Where a Secret Service answers, the keys that an earlier run left in the
// file move into it as they are read (`MigratingStore`).
//
// The start-up creates one `ChosenStore` and hands it to the services that
// read keys. It picks its back end at its first use, not at start-up, so a
// launch never waits for the session bus: a short probe decides, and the file
// back end announces itself with one warning line on stderr. The environment variable SONVALE_SECRET_STORE=file skips the probe
// and uses the file back end (headless machines, tests).
//
// Guarantees: every operation is safe to call from several threads at once;
// secret values never appear in an error text or on stderr; a damaged
// "secrets.json" is reported and never overwritten.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale::secrets {

struct SecretSchemaHolder;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored value, or none when nothing is stored under `key`.
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  // Stores or replaces the value of `key`.
  virtual Status set(const std::string& key, const std::string& value) = 0;
  // Removes `key`; removing a key that is not stored is not an error.
  virtual Status remove(const std::string& key) = 0;
  // Every stored key path, in ascending order.
  virtual Result<std::vector<std::string>> list() = 0;

  // "secret-service" or "file", for diagnostics.
  virtual std::string_view kind() const = 0;
};

// The Secret Service back end. Construct it only after
// `secret_service_answers()` said yes; otherwise calls may wait for D-Bus.
// Another schema name keeps a test's items apart from the user's own.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr const char* kSchemaName = "com.sonvale.app.settings";
  explicit SecretServiceStore(std::string schema_name = kSchemaName);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  Result<std::optional<std::string>> get(const std::string& key) override;
  Status set(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;
  Result<std::vector<std::string>> list() override;
  std::string_view kind() const override { return "secret-service"; }

 private:
  std::string schema_name_;
  std::unique_ptr<SecretSchemaHolder> schema_;
  std::mutex mu_;  // libsecret's sync calls each spin a private main loop
};

// The file back end. The file's place is resolved on every call (the
// settings folder follows HOME and XDG_DATA_HOME), unless given explicitly.
class FileStore final : public SecretStore {
 public:
  FileStore() = default;
  explicit FileStore(std::filesystem::path file) : fixed_path_(std::move(file)) {}

  Result<std::optional<std::string>> get(const std::string& key) override;
  Status set(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;
  Result<std::vector<std::string>> list() override;
  std::string_view kind() const override { return "file"; }

 private:
  Result<std::filesystem::path> path() const;
  std::optional<std::filesystem::path> fixed_path_;
  std::mutex mu_;
};

// The Secret Service with the file as its predecessor: what the program uses
// when a Secret Service answers. A machine that kept its keys in the file
// while no Secret Service answered keeps them when one appears: a key that
// the service does not hold is read from the file and moved into the service
// (written there first, taken out of the file only once that succeeded;
// when the service refuses, the file's value is still returned and the file
// keeps it). When both hold a key the service's value wins and the file's
// copy is taken out of the file, so that no stale key stays in clear text and
// none comes back after the service's own is removed. Writes go to the
// service; removals and replacements also take the key out of the file.
// A damaged file is reported wherever the file had to be read (a key the
// service lacks, a listing, a removal) and is never written. Without a file
// (the usual case) this is the service alone: the file is only read.
// The operations are serialised, so a move never overwrites a concurrent
// write.
class MigratingStore final : public SecretStore {
 public:
  MigratingStore(std::unique_ptr<SecretStore> service, std::unique_ptr<SecretStore> file)
      : service_(std::move(service)), file_(std::move(file)) {}

  Result<std::optional<std::string>> get(const std::string& key) override;
  Status set(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;
  Result<std::vector<std::string>> list() override;
  std::string_view kind() const override { return service_->kind(); }

 private:
  // Takes `key` out of the file when the file holds it; a failure is only
  // reported on stderr (the service already holds the key).
  void drop_from_file(const std::string& key);

  std::unique_ptr<SecretStore> service_;
  std::unique_ptr<SecretStore> file_;
  std::mutex mu_;
};

// True when a Secret Service answers on the session bus within `timeout_ms`.
// Never starts a bus of its own.
bool secret_service_answers(int timeout_ms = 2000);

// Probes and builds a back end (not cached): a `MigratingStore` over the
// Secret Service and the file when a service answers, else the file alone,
// with the fallback warning.
std::unique_ptr<SecretStore> choose_store();

// The program's credential store: `choose_store()` at the first call of any
// operation (once, whichever thread gets there first), then that back end.
class ChosenStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override { return chosen().get(key); }
  Status set(const std::string& key, const std::string& value) override { return chosen().set(key, value); }
  Status remove(const std::string& key) override { return chosen().remove(key); }
  Result<std::vector<std::string>> list() override { return chosen().list(); }
  std::string_view kind() const override { return const_cast<ChosenStore*>(this)->chosen().kind(); }

 private:
  SecretStore& chosen() {
    std::call_once(once_, [this] { store_ = choose_store(); });
    return *store_;
  }
  std::once_flag once_;
  std::unique_ptr<SecretStore> store_;
};

}  // namespace sonvale::secrets
