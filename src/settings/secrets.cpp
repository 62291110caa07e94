/*
 * Keeps service keys in the desktop's Secret Service or in a JSON file, and moves them from the
 * file to the service when both are in use. The file back end reads the whole file for each
 * operation and rewrites it whole for each change, so a failed read stops a change before anything
 * is written. The migrating store sits on top of the two: it asks the service first and turns to
 * the file for what the service lacks. Each store serialises its operations with its own mutex,
 * and the probe at the end decides which store is built.
 */
#include "settings/secrets.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "core/environment.h"
#include "settings/config.h"
#include "settings/paths.h"

namespace sonvale::secrets {

namespace fs = std::filesystem;

namespace {

// ---- Secret Service ----

// libsecret's messages name the failure (locked collection, no such
// service); they never carry the secret.
Error take_gerror(GError* err) {
  // The message is copied before the error is freed; this function takes over the GError. A null
  // error is allowed, since a store call can report failure without setting one.
  std::string text = std::string("Secret Service: ") + (err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return Error(std::move(text));
}

// ---- the file ----

constexpr std::string_view kFileName = "secrets.json";

using Entries = std::map<std::string, std::string>;

Error unreadable(const std::string& why) {
  return Error(std::string(kFileName) + " could not be read (" + why + ")");
}

// A damaged file is reported, never treated as empty: the next write would
// otherwise drop every key it holds.
Result<Entries> read_entries(const fs::path& file) {
  struct stat st {};
  // Only a name that does not exist counts as an empty store. lstat also sees a link whose target
  // is gone, so that case goes on to the read and is reported as a failure.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entries{};
    return unreadable(std::strerror(errno));
  }
  auto text = paths::read_file(file);
  if (!text) return unreadable(text.error().text());
  // The parser's text never quotes the file's content.
  auto doc = config::parse_document(*text);
  if (!doc) return unreadable(doc.error().text());
  if (!doc->is_object()) return unreadable("not a JSON object");
  Entries out;
  for (const auto& [key, value] : doc->items()) {
    // One bad entry refuses the whole file. Skipping it would lose it at the next write, which
    // saves only what this map holds.
    if (!value.is_string()) return unreadable("a stored value is not a string");
    out[key] = value.get<std::string>();
  }
  return out;
}

// The text is built in full before the disk is touched, so a value that cannot be encoded leaves
// the existing file as it was.
Status write_entries(const fs::path& file, const Entries& entries) {
  SortedJson doc = SortedJson::object();
  for (const auto& [key, value] : entries) doc[key] = value;
  auto text = config::to_file_text(doc);
  // The library's text would quote a byte of the offending value.
  if (!text) return Error("cannot write " + std::string(kFileName) + ": a service key is not valid UTF-8");
  if (auto dir = file.parent_path(); !dir.empty()) {
    // Folders created here are owner-only, and the file gets the owner-only default mode of
    // `write_file_atomic`.
    if (auto s = paths::create_dirs(dir, fs::perms::owner_all); !s)
      return Error("cannot write " + std::string(kFileName) + ": " + s.error().text());
  }
  if (auto s = paths::write_file_atomic(file, *text); !s)
    return Error("cannot write " + std::string(kFileName) + ": " + s.error().text());
  return {};
}

}  // namespace

// ---- SecretServiceStore ----

struct SecretSchemaHolder {
  // Zeroed at the start, so the attribute after the last one filled in has a null name, which is
  // how libsecret finds the end of the list.
  SecretSchema schema{};
};

SecretServiceStore::SecretServiceStore(std::string schema_name)
    : schema_name_(std::move(schema_name)), schema_(std::make_unique<SecretSchemaHolder>()) {
  SecretSchema& s = schema_->schema;
  // The schema borrows this pointer, so `schema_name_` must stay unchanged for the life of the
  // store; copying is disabled for the class.
  s.name = schema_name_.c_str();
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0].name = "key";
  s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
}

// Defined here because the header only declares SecretSchemaHolder, and deleting it needs the
// complete type.
SecretServiceStore::~SecretServiceStore() = default;

Result<std::optional<std::string>> SecretServiceStore::get(const std::string& key) {
  std::lock_guard lk(mu_);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&schema_->schema, nullptr, &err, "key", key.c_str(), nullptr);
  if (err != nullptr) {
    if (value) secret_value_unref(value);
    return take_gerror(err);
  }
  // No value and no error means that nothing is stored under the key.
  if (value == nullptr) return std::optional<std::string>();
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // Built from pointer and length, so a value containing a NUL byte comes back whole.
  std::optional<std::string> out(std::in_place, data, len);
  secret_value_unref(value);
  return out;
}

Status SecretServiceStore::set(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  // The length is passed explicitly for the same reason as in `get`. The reference made here is
  // released after the store call, whether or not it succeeded.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = "Sonvale: " + key;
  GError* err = nullptr;
  const gboolean ok = secret_password_store_binary_sync(&schema_->schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                        nullptr, &err, "key", key.c_str(), nullptr);
  secret_value_unref(secret);
  if (!ok || err != nullptr) return take_gerror(err);
  return {};
}

Status SecretServiceStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  GError* err = nullptr;
  // The returned flag is also false when nothing matched, so only the error tells a failure from a
  // key that was not there.
  secret_password_clear_sync(&schema_->schema, nullptr, &err, "key", key.c_str(), nullptr);
  if (err != nullptr) return take_gerror(err);
  return {};
}

// The search names no attribute and so matches every item of the schema; without SECRET_SEARCH_ALL
// it would stop at the first.
Result<std::vector<std::string>> SecretServiceStore::list() {
  std::lock_guard lk(mu_);
  GError* err = nullptr;
  // Attributes are readable on locked items too: no unlock prompt here.
  GList* items = secret_password_search_sync(&schema_->schema, SECRET_SEARCH_ALL, nullptr, &err, nullptr);
  if (err != nullptr) {
    g_list_free_full(items, g_object_unref);
    return take_gerror(err);
  }
  std::vector<std::string> keys;
  for (GList* l = items; l != nullptr; l = l->next) {
    GHashTable* attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
    if (attrs == nullptr) continue;
    if (auto* key = static_cast<const char*>(g_hash_table_lookup(attrs, "key"))) keys.emplace_back(key);
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  // Items in different collections can carry the same key. `unique` drops only neighbours, so
  // sorting comes first: b, a, b becomes a, b.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// ---- FileStore ----

Result<fs::path> FileStore::path() const {
  if (fixed_path_) return *fixed_path_;
  auto dir = config::config_dir();
  if (!dir) return dir.error();
  return *dir / kFileName;
}

Result<std::optional<std::string>> FileStore::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto file = path();
  if (!file) return file.error();
  auto entries = read_entries(*file);
  if (!entries) return entries.error();
  auto it = entries->find(key);
  if (it == entries->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FileStore::set(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  auto file = path();
  if (!file) return file.error();
  // The read and the write share one lock; otherwise two threads could start from the same entries
  // and the later write would drop the other's key.
  auto entries = read_entries(*file);
  if (!entries) return entries.error();
  (*entries)[key] = value;
  return write_entries(*file, *entries);
}

Status FileStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  auto file = path();
  if (!file) return file.error();
  auto entries = read_entries(*file);
  if (!entries) return entries.error();
  // Nothing was erased, so there is nothing to write; removing an unknown key does not create the
  // file.
  if (entries->erase(key) == 0) return {};
  return write_entries(*file, *entries);
}

Result<std::vector<std::string>> FileStore::list() {
  std::lock_guard lk(mu_);
  auto file = path();
  if (!file) return file.error();
  auto entries = read_entries(*file);
  if (!entries) return entries.error();
  std::vector<std::string> keys;
  // The map iterates in key order, which gives the ascending order that `list` promises.
  for (const auto& [key, value] : *entries) keys.push_back(key);
  return keys;
}

// ---- MigratingStore ----

void MigratingStore::drop_from_file(const std::string& key) {
  // Callers already hold `mu_`, so it must not be locked again here. Looking first avoids a
  // removal when the file has no such key.
  auto held = file_->get(key);
  if (!held || !*held) return;  // a damaged file is reported by the reads that need it
  if (auto s = file_->remove(key); !s)
    std::cerr << "[config] could not take " << key << " out of " << kFileName << ": " << s.error().text() << "\n";
}

Result<std::optional<std::string>> MigratingStore::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto held = service_->get(key);
  // A failing service is not bridged with the file's copy, which may be older than the value the
  // service holds.
  if (!held) return held.error();
  if (*held) {
    drop_from_file(key);
    return held;
  }
  auto old = file_->get(key);
  if (!old) return old.error();
  if (!*old) return old;
  // The service is written before the file is touched. If the run ends between the two steps, the
  // key is in both places, and the next `get` finds it in the service and drops the file's copy.
  if (auto s = service_->set(key, **old); !s) {
    // The key stays usable from the file; the move is tried again next time.
    std::cerr << "[config] could not move " << key << " from " << kFileName
              << " into the Secret Service: " << s.error().text() << "\n";
    return old;
  }
  if (auto s = file_->remove(key); !s)
    std::cerr << "[config] could not take " << key << " out of " << kFileName << ": " << s.error().text() << "\n";
  else
    std::cerr << "[config] moved " << key << " from " << kFileName << " into the Secret Service\n";
  return old;
}

Status MigratingStore::set(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  // If the service refuses the new value, the function returns here and the file keeps its old
  // copy.
  SONVALE_TRY(service_->set(key, value));
  drop_from_file(key);
  return {};
}

Status MigratingStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  // A failure in the file step is returned although the service's copy is gone. Calling again is
  // fine, since removing an absent key succeeds.
  SONVALE_TRY(service_->remove(key));
  // The file's copy must go too, or the removed key would come back.
  return file_->remove(key);
}

Result<std::vector<std::string>> MigratingStore::list() {
  std::lock_guard lk(mu_);
  auto keys = service_->list();
  if (!keys) return keys.error();
  auto old = file_->list();
  if (!old) return old.error();
  // A key not yet moved may be in both lists, so the joined list is sorted and stripped of
  // repeats.
  keys->insert(keys->end(), old->begin(), old->end());
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  return keys;
}

// ---- choosing ----

bool secret_service_answers(int timeout_ms) {
  // Without a bus address GLib would fall back to autolaunching a bus of its
  // own; a store on such a bus would vanish with the process.
  const char* address = environment::get("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    auto runtime = paths::runtime_dir();
    struct stat st {};
    // Without an address, the usual bus socket in the runtime folder must exist; a plain file of
    // that name does not count.
    if (!runtime || ::stat((*runtime / "bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err) g_error_free(err);
    return false;
  }
  // Reading a property of the service proves that a Secret Service (not
  // just any owner of the name) answers; it also starts an activatable one.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  // The call was synchronous, so the connection is no longer needed, whatever the reply. This
  // releases only the reference obtained above.
  g_object_unref(bus);
  if (reply == nullptr) {
    if (err) g_error_free(err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Only the exact value "file" skips the probe; "File" or an empty value does not.
std::unique_ptr<SecretStore> choose_store() {
  // SONVALE_SECRET_STORE=file: keep the service keys in the owner-only file
  // without asking the session bus (machines without a desktop session,
  // tests).
  if (const char* forced = environment::get("SONVALE_SECRET_STORE"); forced && std::string_view(forced) == "file")
    return std::make_unique<FileStore>();
  if (secret_service_answers())
    return std::make_unique<MigratingStore>(std::make_unique<SecretServiceStore>(), std::make_unique<FileStore>());
  // Reached only after a failed probe, so a file store chosen through the variable prints no
  // warning.
  std::cerr << "[config] no Secret Service: keeping service keys in an owner-only file\n";
  return std::make_unique<FileStore>();
}

}  // namespace sonvale::secrets
