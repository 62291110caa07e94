/*
 * Asks a language model where a recording should be filed and turns the reply into a checked
 * suggestion. `suggest_recording_folder` reads the recording and the folder list, builds the
 * prompt, sends it through `ask` and gives the reply to `parse_suggestion` together with that same
 * list. Having no suggestion is a normal result, kept apart from an error. `ask` runs the blocking
 * provider call on another thread, collects its text over a channel and waits for the call to end
 * before it returns.
 */
#include "ai/copilot/folder_suggest.h"

#include <future>
#include <stop_token>

#include "ai/copilot/answer_json.h"
#include "ai/stream.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "library/db.h"

namespace sonvale::ai::folder_assistant {

namespace {

// Ids in a reply come from the model and may be invented, so they count only when found here.
bool listed(const std::vector<Folder>& folders, const std::string& id) {
  for (const auto& f : folders)
    if (f.id == id) return true;
  return false;
}

}  // namespace

Json FolderSuggestion::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["folderId"] = text_or_null(folder_id);
  j["folderPath"] = folder_path;
  j["newFolderName"] = text_or_null(new_folder_name);
  j["parentId"] = text_or_null(parent_id);
  return j;
}

Result<std::string> ask(const LlmProvider& provider, ChatRequest request, Runtime& runtime,
                        std::chrono::steady_clock::duration limit) {
  // One deadline covers both reading the events and waiting for the call to finish: with a limit
  // of 60 s and the last event at 50 s, 10 s remain.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto [events_tx, events_rx] = make_channel<StreamEvent>(64);
  auto [cancel_tx, cancel_rx] = make_oneshot();
  std::stop_source stop;
  const Abandon abandon{stop.get_token(), deadline};
  // The call uses `provider` and `abandon` by reference: this function does
  // not return before the call has.
  auto finished = runtime.spawn_blocking([&provider, &abandon, request = std::move(request),
                                          events = std::move(events_tx), cancel = std::move(cancel_rx)]() mutable {
    return provider.stream_chat(std::move(request), std::move(events), std::move(cancel), abandon);
  });

  std::string answer;
  std::optional<std::string> reported;
  bool timed_out = false;
  // Only a `Delta` keeps the loop going. The deadline, a closed channel or any other kind of event
  // ends it, and the checks below decide what that meant.
  for (;;) {
    std::optional<StreamEvent> ev;
    const RecvStatus got = events_rx.recv_until(deadline, ev);
    if (got == RecvStatus::TimedOut) timed_out = true;
    if (got != RecvStatus::Item) break;
    if (ev->kind == StreamEvent::Kind::Delta) {
      answer += ev->text;
      continue;
    }
    if (ev->kind == StreamEvent::Kind::Error) reported = std::move(ev->text);
    break;
  }
  if (!timed_out && finished.wait_until(deadline) == std::future_status::timeout) timed_out = true;
  // All of this has to come before `get()`, which blocks until the call ends: a call still running
  // must first be told to give up.
  stop.request_stop();
  cancel_tx.fire();
  events_rx.close();

  Status outcome;
  try {
    outcome = finished.get();  // given up, the call ends at its next wait
  } catch (const std::exception& e) {
    outcome = Error(e.what());
  }
  // Failures rank as timeout, then the call's own error, then a reported `Error` event; text
  // received before a failure is dropped. An abandoned call counts as a timeout because it may
  // notice the deadline before this thread does.
  if (timed_out || (!outcome && outcome.error().text() == kAbandoned)) return Error("timeout");
  if (!outcome) return outcome.error();
  if (reported) return Error(std::move(*reported));
  return std::string(text::trim(answer));
}

std::string folders_json(const std::vector<Folder>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) {
    Json item = Json::object();
    item["id"] = f.id;
    item["parentId"] = f.parent_id ? Json(*f.parent_id) : Json(nullptr);
    item["path"] = folders::folder_path(folders, f.id);
    list.push_back(std::move(item));
  }
  // One bad name empties the whole list, not just its own entry; the request is still sent, with
  // nothing after "Folders: ".
  try {
    return list.dump();
  } catch (const Json::exception&) {  // a name that is not UTF-8
    return {};
  }
}

// Suppose only F1 is listed, with path "Work". The reply `{"folderId":"x9","newFolder":" Sales
// ","parentId":"F1"}` fails the lookup of x9, falls through to the new folder and gives the name
// "Sales" with path "Work/Sales".
std::optional<FolderSuggestion> parse_suggestion(std::string_view answer, const std::vector<Folder>& folders) {
  auto raw = braced_object(answer);
  if (!raw) return std::nullopt;
  std::optional<std::string> folder_id, new_folder, parent_id;
  if (!optional_text(*raw, "folderId", folder_id) || !optional_text(*raw, "newFolder", new_folder) ||
      !optional_text(*raw, "parentId", parent_id))
    return std::nullopt;

  FolderSuggestion s;
  if (folder_id && listed(folders, *folder_id)) {
    s.folder_id = folder_id;
    s.folder_path = folders::folder_path(folders, *folder_id);
    return s;
  }
  if (!new_folder) return std::nullopt;
  // Trimmed before it is cut, so leading blanks do not use up the allowed length.
  const std::string name(text::take_chars(text::trim(*new_folder), folders::kMaxNameChars));
  if (name.empty()) return std::nullopt;
  // An unlisted parent is dropped without rejecting the answer: the folder is then proposed at the
  // top level, its path being just its name.
  if (parent_id && listed(folders, *parent_id)) {
    s.parent_id = parent_id;
    s.folder_path = folders::folder_path(folders, *parent_id) + "/" + name;
  } else {
    s.folder_path = name;
  }
  s.new_folder_name = name;
  return s;
}

// The member names asked for here must match those `parse_suggestion` reads. They differ from the
// output of `to_json`, where `newFolder` becomes `newFolderName`.
std::string suggestion_system_text(bool english) {
  // Built by joining: the "{}" of "or {} when unsure" is part of the text.
  return std::string("You file call recordings into folders (projects). Reply with ONLY one JSON object: "
                     "{\"folderId\":\"<existing id>\"} when an existing folder clearly fits, "
                     "{\"newFolder\":\"<short name in ") +
         (english ? "English" : "Spanish") +
         ">\",\"parentId\":<existing id or null>} when a new folder would clearly help, or {} when unsure. "
         "Prefer existing folders. No prose.";
}

Result<std::optional<FolderSuggestion>> suggest_recording_folder(Db& db, Runtime& runtime,
                                                                 const std::string& recording_id,
                                                                 const ProviderConfig& cfg, bool english,
                                                                 secrets::SecretStore* credentials,
                                                                 std::chrono::steady_clock::duration limit) {
  using Answer = std::optional<FolderSuggestion>;
  auto found = db.get(recording_id);
  if (!found) return found.error();
  if (!*found || (*found)->folder_id) return Answer();
  // Refers into `found`, which must stay alive and unmoved while `rec` is in use.
  const Recording& rec = **found;
  const std::string transcript = rec.transcription.value_or("");
  if (text::trim(transcript).empty()) return Answer();

  // Read once: the reply is checked against the list the prompt was built from, not against the
  // tree as it stands when the model answers.
  auto folders = db.with_conn([](sql::Connection& c) { return folders::list_folders(c); });
  if (!folders) return folders.error();

  auto provider = provider::build_provider(cfg, credentials);
  ChatRequest request;
  request.system = suggestion_system_text(english);
  // Only the transcript is cut; the title and the folder list go in whole.
  request.user = "Folders: " + folders_json(*folders) + "\n\nTitle: " + rec.title + "\n\nTranscript (excerpt): " +
                 std::string(text::take_chars(transcript, kExcerptChars));
  request.max_tokens = 120;
  request.temperature = 0.0f;
  auto answer = ask(*provider, std::move(request), runtime, limit);
  if (!answer) return answer.error();
  return parse_suggestion(*answer, *folders);
}

}  // namespace sonvale::ai::folder_assistant
