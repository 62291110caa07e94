#include "settings/settings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "settings/config.h"
#include "settings/paths.h"
#include "settings/secrets.h"

namespace sonvale {

namespace fs = std::filesystem;
using secrets::SecretStore;

namespace {

// ---- where the service keys sit in a document ----

constexpr std::string_view kAnyMember = "*";

struct DocKind {
  std::string_view file;
  SortedJson (*make_default)();
  // Put before the dotted path to name the key in the credential store, so
  // that the keys of the two files never share a name.
  std::string_view store_prefix;
  // Paths from the root to each service key; kAnyMember matches every member.
  std::vector<std::vector<std::string>> key_paths;
};

const DocKind kAppKind{config::kAppConfigFile, &config::default_app_config, "",
                       {{"transcription", "apiKey"},
                        {"aiCoach", "providers", std::string(kAnyMember), "apiKey"},
                        {"aiCoach", "orv", "apiKey"}}};

// The older file holds the Deepgram key at its top level; it gets the same
// protection as the application settings.
const DocKind kTranscriptionKind{config::kTranscriptionConfigFile, &config::default_transcription_config,
                                 "transcriptionConfig.", {{"apiKey"}}};

using Segments = std::vector<std::string>;

std::string join(const Segments& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += segs[i];
  }
  return out;
}

std::string store_key(const DocKind& kind, const Segments& segs) {
  return std::string(kind.store_prefix) + join(segs, 0, segs.size());
}

// The document position of a stored key, or none when the key belongs to
// another file. A member name matched by kAnyMember may itself hold dots:
// the fixed parts before and after it are what anchors the match.
std::optional<Segments> segments_of(const DocKind& kind, std::string_view key) {
  if (!key.starts_with(kind.store_prefix)) return std::nullopt;
  key.remove_prefix(kind.store_prefix.size());
  for (const auto& pattern : kind.key_paths) {
    size_t wild = pattern.size();
    for (size_t i = 0; i < pattern.size(); ++i)
      if (pattern[i] == kAnyMember) wild = i;
    if (wild == pattern.size()) {
      if (key == join(pattern, 0, pattern.size())) return pattern;
      continue;
    }
    const std::string head = wild > 0 ? join(pattern, 0, wild) + "." : "";
    const std::string tail = wild + 1 < pattern.size() ? "." + join(pattern, wild + 1, pattern.size()) : "";
    if (key.size() < head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) continue;
    Segments segs = pattern;
    segs[wild] = std::string(key.substr(head.size(), key.size() - head.size() - tail.size()));
    return segs;
  }
  return std::nullopt;
}

void collect_positions(const SortedJson& node, const Segments& pattern, size_t i, Segments& at,
                       std::vector<Segments>& out) {
  if (!node.is_object()) return;
  if (pattern[i] == kAnyMember) {
    for (const auto& [name, child] : node.items()) {
      at.push_back(name);
      if (i + 1 == pattern.size())
        out.push_back(at);
      else
        collect_positions(child, pattern, i + 1, at, out);
      at.pop_back();
    }
    return;
  }
  auto it = node.find(pattern[i]);
  if (it == node.end()) return;
  at.push_back(pattern[i]);
  if (i + 1 == pattern.size())
    out.push_back(at);
  else
    collect_positions(*it, pattern, i + 1, at, out);
  at.pop_back();
}

// The parent object of a position, or null when the path is not made of
// objects. With `create`, missing levels become empty objects.
SortedJson* parent_of(SortedJson& doc, const Segments& segs, bool create) {
  SortedJson* cur = &doc;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(segs[i]);
    if (it == cur->end()) {
      if (!create) return nullptr;
      cur = &((*cur)[segs[i]] = SortedJson::object());
    } else {
      cur = &*it;
    }
  }
  return cur->is_object() ? cur : nullptr;
}

// Takes the service keys out of a document. Only texts move: an empty text
// holds no secret and stays, and so does a value of any other type.
std::map<std::string, std::string> take_keys(SortedJson& doc, const DocKind& kind) {
  std::vector<Segments> positions;
  for (const auto& pattern : kind.key_paths) {
    Segments at;
    collect_positions(doc, pattern, 0, at, positions);
  }
  std::map<std::string, std::string> keys;
  for (const auto& segs : positions) {
    SortedJson* parent = parent_of(doc, segs, /*create=*/false);
    if (parent == nullptr) continue;
    auto it = parent->find(segs.back());
    if (it == parent->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    keys[store_key(kind, segs)] = it->get<std::string>();
    parent->erase(it);
  }
  return keys;
}

// Puts stored keys back in place. A stored key wins over a text that an
// older file still holds; a position blocked by a value that is not an
// object is left alone. Keys go back only into sections that the document
// has: the page replaces whole sections with the loaded ones, so a section
// made of nothing but a key would wipe out all of the page's defaults for it.
void put_keys(SortedJson& doc, const DocKind& kind, const std::map<std::string, std::string>& stored) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : stored) {
    auto segs = segments_of(kind, key);
    if (!segs) continue;
    if (segs->size() > 1 && !doc.contains((*segs)[0])) continue;
    SortedJson* parent = parent_of(doc, *segs, /*create=*/true);
    if (parent != nullptr) (*parent)[segs->back()] = value;
  }
}

Result<std::map<std::string, std::string>> stored_keys(const DocKind& kind, SecretStore& store) {
  auto listed = store.list();
  if (!listed) return listed.error();
  std::map<std::string, std::string> out;
  for (const auto& key : *listed) {
    if (!segments_of(kind, key)) continue;
    auto value = store.get(key);
    if (!value) return value.error();
    if (*value) out[key] = **value;
  }
  return out;
}

// Changes to the credential store that can be undone when a later step of
// the same save fails, so that the store and the file stay in step.
class StoreChanges {
 public:
  explicit StoreChanges(SecretStore& store) : store_(store) {}

  Status set(const std::string& key, const std::string& value) {
    auto old = store_.get(key);
    if (!old) return old.error();
    if (*old && **old == value) return {};
    SONVALE_TRY(store_.set(key, value));
    undo_.emplace_back(key, std::move(*old));
    return {};
  }

  Status remove(const std::string& key) {
    auto old = store_.get(key);
    if (!old) return old.error();
    SONVALE_TRY(store_.remove(key));
    if (*old) undo_.emplace_back(key, std::move(*old));
    return {};
  }

  // Best effort: the error that made us roll back is the one reported.
  void rollback() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      if (it->second)
        (void)store_.set(it->first, *it->second);
      else
        (void)store_.remove(it->first);
    }
    undo_.clear();
  }

 private:
  SecretStore& store_;
  std::vector<std::pair<std::string, std::optional<std::string>>> undo_;
};

// ---- what the service remembers of one file ----

struct DocState {
  // Set while the last load handed to the page failed: the page then holds
  // its own defaults, and saving them would destroy the file. Holds the
  // failure's text.
  std::optional<std::string> unreadable;
  // Set while the last load could not read the credential store: the page
  // then never saw the stored keys, so their absence from its next save
  // must not clear them.
  bool keys_unread = false;
};

// ---- reading and writing one file ----

Result<SortedJson> read_document(const DocKind& kind, const fs::path& dir) {
  const fs::path file = dir / kind.file;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return kind.make_default();
  auto text = paths::read_file(file);
  if (!text) return text.error();
  return config::parse_document(*text);
}

// A settings file kept as a link (say into a folder of dotfiles) is written
// through the link, as a plain overwrite would, instead of being replaced.
fs::path write_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return file;
  fs::path target = fs::canonical(file, ec);
  return ec ? file : target;
}

// Called with the file's state locked, the settings folder made.
Result<SortedJson> load_document(const DocKind& kind, DocState& st, SecretStore& store, const fs::path& dir) {
  auto doc = read_document(kind, dir);
  if (!doc) {
    st.unreadable = doc.error().text();
    return doc.error();
  }
  st.unreadable.reset();
  auto stored = stored_keys(kind, store);
  if (!stored) {
    // The settings stay usable; the page just does not see the keys.
    std::cerr << "[config] could not read the service keys of " << kind.file << ": " << stored.error().text()
              << "\n";
    st.keys_unread = true;
  } else {
    st.keys_unread = false;
    put_keys(*doc, kind, *stored);
  }
  return doc;
}

// Called with the file's state locked, the settings folder made.
Status save_document(const DocKind& kind, DocState& st, const SortedJson& doc, SecretStore& store,
                     const fs::path& dir) {
  const fs::path file = dir / kind.file;

  if (st.unreadable) {
    struct stat sb {};
    if (::lstat(file.c_str(), &sb) != 0 && errno == ENOENT)
      st.unreadable.reset();  // removed: nothing left to lose
    else
      return Error(fmt::format("{} could not be read ({}); fix or remove it before saving", kind.file,
                               *st.unreadable));
  }

  SortedJson clean = doc;
  const auto keys = take_keys(clean, kind);
  auto text = config::to_file_text(clean);
  if (!text) return text.error();

  StoreChanges changes(store);
  for (const auto& [key, value] : keys) {
    if (auto s = changes.set(key, value); !s) {
      changes.rollback();
      return s.error();
    }
  }
  if (!st.keys_unread) {
    auto listed = store.list();
    if (!listed) {
      changes.rollback();
      return listed.error();
    }
    for (const auto& key : *listed) {
      if (keys.count(key) || !segments_of(kind, key)) continue;
      if (auto s = changes.remove(key); !s) {
        changes.rollback();
        return s.error();
      }
    }
  }

  if (auto s = paths::write_file_atomic(write_target(file), *text); !s) {
    changes.rollback();
    return s.error();
  }
  return {};
}

// Unicode White_Space, the set a trim of the key ignores.
bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!white) return false;
    i += len;
  }
  return true;
}

// The document as the key readers see it: the file (or its default) with
// the stored value of one key put in place.
Result<SortedJson> read_with_key(const DocKind& kind, const fs::path& dir, SecretStore& store,
                                 const std::string& key) {
  auto doc = read_document(kind, dir);
  if (!doc) return doc.error();
  auto stored = store.get(key);
  if (!stored) return stored.error();
  if (*stored) put_keys(*doc, kind, {{key, **stored}});
  return doc;
}

const SortedJson* string_member(const SortedJson& node, const char* name) {
  const SortedJson* v = config::member(node, name);
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

struct Settings::File {
  explicit File(const DocKind& k) : kind(k), state(fmt::format("the state of {} is lost after a failure", k.file)) {}
  const DocKind& kind;
  // One load or save of the file at a time.
  Guarded<DocState> state;
};

Settings::Settings(SecretStore& store)
    : store_(store),
      app_(std::make_unique<File>(kAppKind)),
      transcription_(std::make_unique<File>(kTranscriptionKind)) {}

Settings::~Settings() = default;

Result<SortedJson> Settings::load(File& f) {
  auto dir = config::config_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(config::ensure_config_dir());
  return f.state.with([&](DocState& st) { return load_document(f.kind, st, store_, *dir); });
}

Status Settings::save(File& f, const SortedJson& doc) {
  auto dir = config::config_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(config::ensure_config_dir());
  return f.state.with([&](DocState& st) { return save_document(f.kind, st, doc, store_, *dir); });
}

Result<SortedJson> Settings::get_config() { return load(*app_); }
Status Settings::save_config(const SortedJson& doc) { return save(*app_, doc); }
Result<SortedJson> Settings::get_transcription_config() { return load(*transcription_); }
Status Settings::save_transcription_config(const SortedJson& doc) { return save(*transcription_, doc); }

Result<std::string> Settings::get_deepgram_api_key() {
  auto dir = config::config_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(config::ensure_config_dir());

  // The application settings' key, unless it is blank.
  auto own = app_->state.with([&](DocState&) -> Result<std::optional<std::string>> {
    const std::string key = store_key(kAppKind, {"transcription", "apiKey"});
    auto app = read_with_key(kAppKind, *dir, store_, key);
    if (!app) return app.error();
    const SortedJson* transcription = config::member(*app, "transcription");
    const SortedJson* value = transcription ? string_member(*transcription, "apiKey") : nullptr;
    if (value == nullptr || is_blank(value->get_ref<const std::string&>())) return std::optional<std::string>();
    return std::optional<std::string>(value->get<std::string>());
  });
  if (!own) return own.error();
  if (*own) return std::move(**own);

  // Else the older file's, blank or not.
  return transcription_->state.with([&](DocState&) -> Result<std::string> {
    auto legacy = read_with_key(kTranscriptionKind, *dir, store_, store_key(kTranscriptionKind, {"apiKey"}));
    if (!legacy) return legacy.error();
    const SortedJson* value = string_member(*legacy, "apiKey");
    return value ? value->get<std::string>() : std::string();
  });
}

bool Settings::ui_locale() const { return config::ui_locale(); }

}  // namespace sonvale
