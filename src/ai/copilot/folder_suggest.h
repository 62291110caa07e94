// Which folder a freshly saved recording belongs in, asked of the language
// model the user chose: an existing folder of the tree, or a new one with
// an optional parent. Nothing is written; the page decides what to keep.
//
// Also the two pieces the folder organiser shares: one non-streaming chat
// turn under a time limit (`ask`), and the folder tree as compact JSON for
// prompts (`folders_json`). The database lock is held only for the reads,
// never while the model is asked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "core/json.h"
#include "core/result.h"
#include "library/folders.h"

namespace sonvale {
class Db;
class Runtime;
}  // namespace sonvale

namespace sonvale::ai::folder_assistant {

inline constexpr std::chrono::seconds kAskLimit{60};
// How much of the transcript the model sees, in characters.
inline constexpr size_t kExcerptChars = 3000;

struct FolderSuggestion {
  std::optional<std::string> folder_id;
  std::string folder_path;
  std::optional<std::string> new_folder_name;
  std::optional<std::string> parent_id;

  // {folderId, folderPath, newFolderName, parentId}, all four always present.
  Json to_json() const;
  bool operator==(const FolderSuggestion&) const = default;
};

// One chat turn with `provider`, run on the runtime's blocking pool: the
// text of its `Delta`s, trimmed, or the text of its `Error` event or of its
// own failure; "timeout" when the whole exchange takes longer than `limit`
// (the call is then given up).
Result<std::string> ask(const LlmProvider& provider, ChatRequest request, Runtime& runtime,
                        std::chrono::steady_clock::duration limit = kAskLimit);

// [{"id":…,"parentId":…,"path":"A/B"},…] in the list's order; "" when it
// cannot be written.
std::string folders_json(const std::vector<Folder>& folders);

// Reads the model's answer: the text from its first "{" to its last "}" as
// one object with optional text members folderId, newFolder, parentId. An
// existing folderId wins; otherwise a non-blank newFolder (trimmed, at most
// 80 characters) under parentId when that names a listed folder. None for
// anything else.
std::optional<FolderSuggestion> parse_suggestion(std::string_view answer, const std::vector<Folder>& folders);

// The system text, with the language named ("English" or "Spanish").
std::string suggestion_system_text(bool english);

// The whole suggestion: none (without asking the model) for a missing
// recording, one already in a folder or one without transcript; database
// errors and the model's failures as their texts.
Result<std::optional<FolderSuggestion>> suggest_recording_folder(Db& db, Runtime& runtime,
                                                                 const std::string& recording_id,
                                                                 const ProviderConfig& cfg, bool english,
                                                                 secrets::SecretStore* credentials,
                                                                 std::chrono::steady_clock::duration limit = kAskLimit);

}  // namespace sonvale::ai::folder_assistant
