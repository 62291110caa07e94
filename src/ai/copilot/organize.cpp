/*
 * Runs a conversation in which the model's answers are read as folder tool calls. Each turn of
 * `organize` asks the model, parses the answer, runs the tool on a database connection and appends
 * both answer and result to the text that the next turn sends. The ids collected while the
 * recordings are listed for the model are the same set that later limits what may be moved. A tool
 * failure goes back to the model as a result, while a model failure ends the loop.
 */
#include "ai/copilot/organize.h"

#include "ai/copilot/answer_json.h"
#include "core/text_util.h"
#include "library/db.h"
#include "library/folders.h"

namespace sonvale::ai::folder_assistant {

namespace {

// Bytes that are not valid UTF-8 are replaced instead of raising an exception, so a tool result
// can be written whatever a folder name or error text contains.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string error_result(const std::string& message) { return compact(Json{{"error", message}}); }

// Returns failures as errors and leaves it to `execute_folder_tool` to word them for the model.
// `changed` is set only when something was written, so listing reports false.
Result<ToolResult> run_tool(sql::Connection& c, const FolderToolCall& call,
                            const std::unordered_set<std::string>& movable) {
  switch (call.tool) {
    case FolderToolCall::Tool::ListFolders: {
      auto list = folders::list_folders(c);
      if (!list) return list.error();
      return ToolResult{folders_json(*list), false};
    }
    case FolderToolCall::Tool::CreateFolder: {
      auto folder = folders::create_folder(c, call.name, call.parent_id, std::nullopt, std::nullopt);
      if (!folder) return folder.error();
      Json created = Json::object();
      created["id"] = folder->id;
      created["name"] = folder->name;
      return ToolResult{compact(Json{{"created", std::move(created)}}), true};
    }
    case FolderToolCall::Tool::MoveRecordings: {
      // Only what the model was shown: an id it made up, or one it read
      // somewhere in a recording's title, moves nothing.
      std::vector<std::string> ids;
      for (const auto& id : call.ids)
        if (movable.count(id)) ids.push_back(id);
      // The count comes from the library and not from the length of the request, so a move that
      // touches no recording leaves `changed` false. A missing `folder_id` takes the recordings
      // out of their folder.
      auto moved = folders::set_recordings_folder(c, ids, call.folder_id);
      if (!moved) return moved.error();
      return ToolResult{compact(Json{{"moved", *moved}}), *moved > 0};
    }
  }
  // Reached only by a value outside the enum, since each case above returns.
  return Error("unknown tool");
}

}  // namespace

// These names must stay in step with those accepted by `parse_folder_tool_call` and those shown in
// `organizer_system_text`.
std::string_view tool_name(FolderToolCall::Tool tool) {
  switch (tool) {
    case FolderToolCall::Tool::ListFolders: return "list_folders";
    case FolderToolCall::Tool::CreateFolder: return "create_folder";
    case FolderToolCall::Tool::MoveRecordings: return "move_recordings";
  }
  return "list_folders";
}

Json FolderToolStep::to_json() const {
  Json j = Json::object();
  j["tool"] = tool;
  j["summary"] = summary;
  return j;
}

Json OrganizeOutcome::to_json() const {
  Json list = Json::array();
  for (const auto& s : steps) list.push_back(s.to_json());
  Json j = Json::object();
  j["message"] = message;
  j["steps"] = std::move(list);
  j["changed"] = changed;
  return j;
}

std::string recordings_digest(Db& db, std::unordered_set<std::string>* shown) {
  Json list = Json::array();
  // A failed read is not reported: the list stays empty and so does `shown`, which means that no
  // recording can be moved later.
  if (auto all = db.all()) {
    const size_t n = std::min(all->size(), kDigestRecordings);
    for (size_t i = 0; i < n; ++i) {
      const Recording& r = (*all)[i];
      Json item = Json::object();
      item["date"] = r.date;
      // Written as an explicit null, so every item has the same four members.
      item["folderId"] = r.folder_id ? Json(*r.folder_id) : Json(nullptr);
      item["id"] = r.id;
      item["title"] = r.title;
      list.push_back(std::move(item));
      if (shown) shown->insert(r.id);
    }
  }
  try {
    return list.dump();
  } catch (const Json::exception&) {  // a title that is not UTF-8
    return {};
  }
}

// No result means "not a tool call", and `organize` then takes the answer as its final message.
// `{"tool":"create_folder","name":"Acme"}` needs a string name, or nothing is returned; members
// the tool does not use are ignored.
std::optional<FolderToolCall> parse_folder_tool_call(std::string_view answer) {
  auto v = braced_object(answer);
  if (!v) return std::nullopt;
  auto tool = v->find("tool");
  if (tool == v->end() || !tool->is_string()) return std::nullopt;
  const std::string& name = tool->get_ref<const std::string&>();

  FolderToolCall call;
  if (name == "list_folders") {
    call.tool = FolderToolCall::Tool::ListFolders;
  } else if (name == "create_folder") {
    call.tool = FolderToolCall::Tool::CreateFolder;
    auto n = v->find("name");
    if (n == v->end() || !n->is_string() || !optional_text(*v, "parentId", call.parent_id)) return std::nullopt;
    call.name = n->get<std::string>();
  } else if (name == "move_recordings") {
    call.tool = FolderToolCall::Tool::MoveRecordings;
    auto ids = v->find("ids");
    if (ids == v->end() || !ids->is_array() || !optional_text(*v, "folderId", call.folder_id)) return std::nullopt;
    for (const auto& id : *ids) {
      // One id of the wrong type refuses the whole call, so a partly read list is never acted on.
      if (!id.is_string()) return std::nullopt;
      call.ids.push_back(id.get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  return call;
}

ToolResult execute_folder_tool(Db& db, const FolderToolCall& call, const std::unordered_set<std::string>& movable) {
  // The connection is held for one tool only, so it is free again while the model is being asked.
  auto done = db.with_conn([&](sql::Connection& c) { return run_tool(c, call, movable); });
  if (!done) return ToolResult{error_result(done.error().text()), false};
  return std::move(*done);
}

std::string organizer_system_text(bool english) {
  return std::string(
             "You organise a user's call recordings into folders (shown to the user as projects). To act, reply "
             "with ONLY one JSON object, no prose:\n"
             "{\"tool\":\"list_folders\"}\n"
             "{\"tool\":\"create_folder\",\"name\":\"Acme\",\"parentId\":null}\n"
             "{\"tool\":\"move_recordings\",\"ids\":[\"recording-id\"],\"folderId\":\"folder-id\"}  (folderId null = "
             "no folder)\n"
             "You get each tool result back and may call more tools. Use only recording ids from the list you are "
             "given and folder ids returned by the tools. Create a folder only when none fits. When finished, reply "
             "in ") +
         (english ? "English" : "Spanish") + " with a short plain-text summary of what you did (no JSON).";
}

Result<OrganizeOutcome> organize(Db& db, Runtime& runtime, const ProviderConfig& cfg, std::string_view request,
                                 bool english, secrets::SecretStore* credentials,
                                 std::chrono::steady_clock::duration turn_limit) {
  auto provider = provider::build_provider(cfg, credentials);
  const std::string system = organizer_system_text(english);
  // Filled once while the digest is built, then passed unchanged to every tool run. A recording
  // added during the conversation therefore cannot be moved by it.
  std::unordered_set<std::string> shown;
  std::string conversation =
      "Recordings: " + recordings_digest(db, &shown) + "\n\nUser request: " + std::string(text::trim(request));

  OrganizeOutcome outcome;
  // When every turn is spent on tool calls, the outcome is returned with its steps but with an
  // empty message.
  for (size_t turn = 0; turn < kMaxTurns; ++turn) {
    auto answer = ask(*provider, ChatRequest{system, conversation, 600, 0.1f}, runtime, turn_limit);
    if (!answer) return answer.error();
    auto call = parse_folder_tool_call(*answer);
    if (!call) {
      // An empty answer would otherwise pass as a finished run with nothing to tell the user.
      if (answer->empty()) return Error("empty response");
      outcome.message = std::move(*answer);
      return outcome;
    }
    ToolResult result = execute_folder_tool(db, *call, shown);
    outcome.changed = outcome.changed || result.changed;
    outcome.steps.push_back(FolderToolStep{std::string(tool_name(call->tool)),
                                           std::string(text::take_chars(result.text, kStepSummaryChars))});
    // The conversation is one growing text that is sent whole on each turn. The caps bound that
    // growth: one turn adds at most 600 characters of answer and 6000 of result, plus the labels.
    conversation += "\n\nAssistant: ";
    conversation += text::take_chars(*answer, kAnswerInConversationChars);
    conversation += "\nTool result: ";
    conversation += text::take_chars(result.text, kResultInConversationChars);
  }
  return outcome;
}

}  // namespace sonvale::ai::folder_assistant
