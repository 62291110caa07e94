#include "settings/config.h"

#include <algorithm>
#include <limits>

#include "settings/paths.h"

namespace sonvale::config {

namespace fs = std::filesystem;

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

}  // namespace

const SortedJson* member(const SortedJson& node, const char* name) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(name);
  return it == node.end() ? nullptr : &*it;
}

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

namespace {

// The saved application settings, or none when there is no readable file.
std::optional<SortedJson> saved_app_config() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  auto text = paths::read_file(*dir / kAppConfigFile);
  if (!text) return std::nullopt;
  auto doc = parse_document(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

bool ui_locale() {
  try {
    auto doc = saved_app_config();
    if (!doc) return false;
    const SortedJson* appearance = member(*doc, "appearance");
    const SortedJson* locale = appearance ? member(*appearance, "locale") : nullptr;
    return locale != nullptr && locale->is_string() && locale->get_ref<const std::string&>() == "es";
  } catch (...) {
    return false;
  }
}

std::optional<int64_t> local_stt_threads() {
  try {
    auto doc = saved_app_config();
    if (!doc) return std::nullopt;
    const SortedJson* transcription = member(*doc, "transcription");
    const SortedJson* threads = transcription ? member(*transcription, "localThreads") : nullptr;
    if (threads == nullptr) return std::nullopt;
    if (threads->is_number_unsigned()) {
      // Anything past int64 is as useless as any count past the machine's.
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return static_cast<int64_t>(std::min(threads->get<uint64_t>(), kMax));
    }
    if (threads->is_number_integer()) return threads->get<int64_t>();
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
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
    return parse_sorted_json(text);
  } catch (const JsonTooDeep& e) {
    return Error(e.what());
  } catch (const nlohmann::json::parse_error& e) {
    return Error(without_quoted_input(library_text(e)));
  } catch (const nlohmann::json::exception& e) {
    return Error(library_text(e));
  }
}

}  // namespace sonvale::config
