#include "settings/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "settings/paths.h"
#include "settings/secrets.h"

namespace sonvale::config {

namespace fs = std::filesystem;
using secrets::SecretStore;

namespace {

constexpr std::string_view kSummaryTemplate =
    "Act as a chief of staff who is an expert at synthesizing meetings. Write an executive summary in the "
    "same language as the transcript (translate the headings too) with TL;DR, decisions, next steps, risks, "
    "open questions and key mentions. Do not invent data.\n"
    "\n"
    "Title: {title}\n"
    "Date: {date}\n"
    "Duration: {duration}\n"
    "\n"
    "Transcript:\n"
    "{transcript}";

// ---- texts of the JSON library ----

// Drops the library's "[json.exception.parse_error.101] " tag.
std::string library_text(const nlohmann::json::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    if (auto p = s.find("] "); p != std::string_view::npos) s.remove_prefix(p + 2);
  }
  return std::string(s);
}

// A lexer error quotes the token it choked on ("; last read: '...'"). In a
// settings file that token may be part of a service key, so the quote goes;
// the line, the column and what was expected stay.
std::string without_quoted_input(std::string text) {
  static constexpr std::string_view kLastRead = "; last read: '";
  static constexpr std::string_view kExpectedNames[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal", "'['", "'{'",
      "']'",          "'}'",           "':'",          "','",            "end of input",   "'[', '{', or a literal"};
  const auto start = text.find(kLastRead);
  if (start == std::string::npos) return text;
  // The only thing that may follow the quoted token is "; expected <name>".
  for (std::string_view name : kExpectedNames) {
    const std::string tail = "'; expected " + std::string(name);
    if (text.size() >= start + kLastRead.size() + tail.size() && text.ends_with(tail)) {
      text.erase(start, text.size() - tail.size() + 1 - start);
      return text;
    }
  }
  text.erase(start);
  return text;
}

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

const DocKind& app_kind() {
  static const DocKind kind{kAppConfigFile, &default_app_config, "",
                            {{"transcription", "apiKey"},
                             {"aiCoach", "providers", std::string(kAnyMember), "apiKey"},
                             {"aiCoach", "orv", "apiKey"}}};
  return kind;
}

// The older file holds the Deepgram key at its top level; it gets the same
// protection as the application settings.
const DocKind& transcription_kind() {
  static const DocKind kind{kTranscriptionConfigFile, &default_transcription_config, "transcriptionConfig.",
                            {{"apiKey"}}};
  return kind;
}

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

// ---- per-file state of this process ----

struct DocState {
  std::mutex mu;  // one load or save of the file at a time
  // Set while the last load handed to the page failed: the page then holds
  // its own defaults, and saving them would destroy the file. Holds the
  // failure's text.
  std::optional<std::string> unreadable;
  // Set while the last load could not read the credential store: the page
  // then never saw the stored keys, so their absence from its next save
  // must not clear them.
  bool keys_unread = false;
};

DocState& state_of(const DocKind& kind) {
  static DocState app, transcription;
  return &kind == &app_kind() ? app : transcription;
}

// ---- reading and writing one file ----

Result<SortedJson> read_document(const DocKind& kind, const fs::path& dir) {
  const fs::path file = dir / kind.file;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return kind.make_default();
  auto text = paths::read_file(file);
  if (!text) return text.error();
  return parse_document(*text);
}

// A settings file kept as a link (say into a folder of dotfiles) is written
// through the link, as a plain overwrite would, instead of being replaced.
fs::path write_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return file;
  fs::path target = fs::canonical(file, ec);
  return ec ? file : target;
}

Result<SortedJson> load(const DocKind& kind, SecretStore& store) {
  auto dir = config_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(ensure_config_dir());
  DocState& st = state_of(kind);
  std::lock_guard lk(st.mu);
  auto doc = read_document(kind, *dir);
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

Status save(const DocKind& kind, const SortedJson& doc, SecretStore& store) {
  auto dir = config_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(ensure_config_dir());
  DocState& st = state_of(kind);
  std::lock_guard lk(st.mu);
  const fs::path file = *dir / kind.file;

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
  auto text = to_file_text(clean);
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

const SortedJson* member(const SortedJson& node, const char* name) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(name);
  return it == node.end() ? nullptr : &*it;
}

}  // namespace

// ---- public ----

Result<fs::path> config_dir() {
  auto data = paths::data_dir();
  if (!data) return Error("Cannot find data dir");
  return *data / "Sonvale";
}

Status ensure_config_dir() {
  auto dir = config_dir();
  if (!dir) return dir.error();
  return paths::create_dirs(*dir, fs::perms::owner_all);
}

SortedJson default_app_config() {
  SortedJson doc = SortedJson::object();
  doc["transcription"] = {{"enabled", false},         {"language", "en"},
                          {"modelType", "deepgram"},  {"selectedModel", "nova-3"},
                          {"autoTranscribe", false},  {"webhookEnabled", false}};
  doc["recording"] = {{"saveRecording", true}, {"autoTranscribe", false}, {"webhookEnabled", false}};
  doc["meetingSummary"] = {{"enabledPromptOnStop", true}, {"executivePromptTemplate", std::string(kSummaryTemplate)}};
  doc["meetingDetection"] = {{"enabled", false},        {"sensitivity", "low"},
                             {"checkInterval", 500},    {"confirmationIntervals", 3},
                             {"autoStartRecording", true}};
  return doc;
}

SortedJson default_transcription_config() {
  return {{"enabled", false},        {"language", "en"},       {"modelType", "deepgram"},
          {"selectedModel", "nova-3"}, {"autoTranscribe", false}, {"webhookEnabled", false}};
}

bool ui_locale() {
  try {
    auto dir = config_dir();
    if (!dir) return false;
    auto text = paths::read_file(*dir / kAppConfigFile);
    if (!text) return false;
    auto doc = parse_document(*text);
    if (!doc) return false;
    const SortedJson* appearance = member(*doc, "appearance");
    const SortedJson* locale = appearance ? member(*appearance, "locale") : nullptr;
    return locale != nullptr && locale->is_string() && locale->get_ref<const std::string&>() == "es";
  } catch (...) {
    return false;
  }
}

Result<std::string> to_file_text(const SortedJson& doc) {
  try {
    // Strict: a text that is not UTF-8 is refused rather than silently
    // altered on its way to the file.
    return doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(library_text(e));
  }
}

Result<SortedJson> parse_document(std::string_view text) {
  try {
    return SortedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Error(without_quoted_input(library_text(e)));
  } catch (const nlohmann::json::exception& e) {
    return Error(library_text(e));
  }
}

Result<SortedJson> get_config(SecretStore& store) { return load(app_kind(), store); }
Result<SortedJson> get_config() { return get_config(secrets::process_store()); }

Status save_config(const SortedJson& doc, SecretStore& store) { return save(app_kind(), doc, store); }
Status save_config(const SortedJson& doc) { return save_config(doc, secrets::process_store()); }

Result<SortedJson> get_transcription_config(SecretStore& store) { return load(transcription_kind(), store); }
Result<SortedJson> get_transcription_config() { return get_transcription_config(secrets::process_store()); }

Status save_transcription_config(const SortedJson& doc, SecretStore& store) {
  return save(transcription_kind(), doc, store);
}
Status save_transcription_config(const SortedJson& doc) {
  return save_transcription_config(doc, secrets::process_store());
}

Result<std::string> get_deepgram_api_key(SecretStore& store) {
  auto dir = config_dir();
  if (!dir) return dir.error();
  SONVALE_TRY(ensure_config_dir());

  {
    const auto& kind = app_kind();
    std::lock_guard lk(state_of(kind).mu);
    auto app = read_with_key(kind, *dir, store, store_key(kind, {"transcription", "apiKey"}));
    if (!app) return app.error();
    const SortedJson* transcription = member(*app, "transcription");
    const SortedJson* key = transcription ? member(*transcription, "apiKey") : nullptr;
    if (key != nullptr && key->is_string() && !is_blank(key->get_ref<const std::string&>()))
      return key->get<std::string>();
  }

  const auto& kind = transcription_kind();
  std::lock_guard lk(state_of(kind).mu);
  auto legacy = read_with_key(kind, *dir, store, store_key(kind, {"apiKey"}));
  if (!legacy) return legacy.error();
  const SortedJson* key = member(*legacy, "apiKey");
  if (key != nullptr && key->is_string()) return key->get<std::string>();
  return std::string();
}

Result<std::string> get_deepgram_api_key() { return get_deepgram_api_key(secrets::process_store()); }

}  // namespace sonvale::config
