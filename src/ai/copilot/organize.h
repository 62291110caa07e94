// The folder organiser: the user asks in plain words for the library to be
// tidied, and a short tool loop with the chosen language model acts on the
// folder tree. The model sees the newest recordings and may answer with one
// JSON tool call (list the folders, create a folder, move recordings);
// each result goes back to it in the next turn, and an answer in plain text
// ends the loop as the message for the user.
//
// Tools write at once, each under the database lock (never held while the
// model is asked), and are not undone when a later turn fails. Recordings
// are moved only when they were in the list shown to the model.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai/copilot/folder_suggest.h"
#include "ai/provider.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale {
class Db;
class Runtime;
}  // namespace sonvale

namespace sonvale::ai::folder_assistant {

inline constexpr size_t kMaxTurns = 6;
inline constexpr size_t kDigestRecordings = 300;
inline constexpr size_t kStepSummaryChars = 200;
inline constexpr size_t kAnswerInConversationChars = 600;
inline constexpr size_t kResultInConversationChars = 6000;

struct FolderToolCall {
  enum class Tool { ListFolders, CreateFolder, MoveRecordings };
  Tool tool = Tool::ListFolders;
  std::string name;                        // create_folder
  std::optional<std::string> parent_id;    // create_folder
  std::vector<std::string> ids;            // move_recordings
  std::optional<std::string> folder_id;    // move_recordings; none: out of any folder
};

std::string_view tool_name(FolderToolCall::Tool tool);

struct FolderToolStep {
  std::string tool;
  std::string summary;  // the first 200 characters of the result
  Json to_json() const;  // {tool, summary}
};

struct OrganizeOutcome {
  std::string message;
  std::vector<FolderToolStep> steps;
  bool changed = false;
  Json to_json() const;  // {message, steps, changed}
};

struct ToolResult {
  std::string text;  // compact JSON
  bool changed = false;
};

// The newest 300 recordings as [{"date","folderId","id","title"},…];
// "[]" when the library cannot be read, "" when it cannot be written. The
// ids listed go to `shown` when given.
std::string recordings_digest(Db& db, std::unordered_set<std::string>* shown = nullptr);

// The answer's text from its first "{" to its last "}" as one tool call;
// none for anything else (bad JSON, an unknown tool, a missing or mistyped
// member, a repeated member).
std::optional<FolderToolCall> parse_folder_tool_call(std::string_view answer);

// Runs one tool; a failure becomes {"error":…} and changes nothing. Ids not
// in `movable` are not moved (they count 0).
ToolResult execute_folder_tool(Db& db, const FolderToolCall& call, const std::unordered_set<std::string>& movable);

// The system text, with the language of the final summary named.
std::string organizer_system_text(bool english);

// The whole loop. A model failure ("timeout" after `turn_limit`, or the
// provider's text) or an empty answer ("empty response") ends it as an
// error; changes already made stay.
Result<OrganizeOutcome> organize(Db& db, Runtime& runtime, const ProviderConfig& cfg, std::string_view request,
                                 bool english, secrets::SecretStore* credentials,
                                 std::chrono::steady_clock::duration turn_limit = kAskLimit);

}  // namespace sonvale::ai::folder_assistant
