/*
 * Runs the folder suggestion and the organizer against a real library in a temporary home and a
 * fake language model on loopback, mostly through the page's commands. The model's replies are
 * event streams, and each request is parsed back into its system and user texts so that prompts
 * can be compared. The organizer works in turns: a tool call is carried out, its result is added
 * to the user text of the next request, and plain text ends the loop. Tests of time limits call
 * the functions directly in order to pass a short one.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/copilot/folder_suggest.h"
#include "ai/copilot/organize.h"
#include "ai_test_util.h"
#include "commands/ai_helpers.h"
#include "core/app.h"
#include "core/router.h"
#include "library/db.h"
#include "library/folders.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"
#include "support/fake_http_server.h"
#include "support/router_call.h"
#include "support/temp_home.h"

namespace sonvale::ai::folder_assistant {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using namespace std::chrono_literals;

// A chat answer in the OpenAI-compatible stream shape.
FakeResponse chat(const std::string& text) {
  // In an event stream a line that starts with a colon is a comment, so this stream ends properly
  // but carries no text. That is how an empty answer is made.
  if (text.empty()) return FakeResponse::stream({": keep-alive\n\n"});
  Json chunk{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}};
  // A blank line ends each event, and [DONE] is the closing mark of this stream format. The whole
  // text travels in a single chunk.
  return FakeResponse::stream({"data: " + chunk.dump() + "\n\n", "data: [DONE]\n\n"});
}

// The user and system texts of a chat request.
struct Sent {
  std::string system, user;
  Json body;
};
Sent sent(const RecordedRequest& r) {
  Sent s;
  s.body = Json::parse(r.body);
  // The conditional picks the string to assign to: "system" goes to one, any other role to the
  // other. A later message of the same kind would overwrite an earlier one, so this suits requests
  // with one of each.
  for (const auto& m : s.body["messages"]) (m["role"] == "system" ? s.system : s.user) = m["content"];
  return s;
}

// Builds a folder in memory only, for the parser tests that need no library.
Folder folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.parent_id = std::move(parent);
  return f;
}

// The object is taken to run from the first opening brace to the last closing one. Prose around it
// does no harm, but a second pair of braces later on makes the span invalid JSON and the result
// nothing, as in "two objects".
TEST(FolderSuggestion, ParseAnswers) {
  const std::vector<Folder> tree = {folder("fa", "Clients"), folder("fb", "Acme", "fa")};
  const std::string hundred(100, 'n');
  struct Case {
    const char* name;
    std::string answer;
    std::string json;  // "null": nothing
  };
  // A known folder ID wins over a new name; an unknown one is passed over in favour of the name.
  // Names are trimmed and cut to 80 characters, and an unknown parent puts the new folder at the
  // top. A member of the wrong type or given twice discards the whole answer, even if the rest is
  // usable.
  const Case cases[] = {
      {"a later brace spoils it", R"(Sure: {"folderId":"fb"} - a client call {really})", "null"},
      {"existing folder, sentences around", "Sure. {\"folderId\":\"fb\"} Hope it helps.",
       R"({"folderId":"fb","folderPath":"Clients/Acme","newFolderName":null,"parentId":null})"},
      {"empty object", "{}", "null"},
      {"no brace", "I am not sure.", "null"},
      {"braces reversed", "} {", "null"},
      {"unknown folder, new name", R"({"folderId":"zz","newFolder":"Legal"})",
       R"({"folderId":null,"folderPath":"Legal","newFolderName":"Legal","parentId":null})"},
      {"new folder under a parent", R"({"newFolder":"  Contracts ","parentId":"fa"})",
       R"({"folderId":null,"folderPath":"Clients/Contracts","newFolderName":"Contracts","parentId":"fa"})"},
      {"unknown parent dropped", R"({"newFolder":"Legal","parentId":"nope"})",
       R"({"folderId":null,"folderPath":"Legal","newFolderName":"Legal","parentId":null})"},
      {"null members are absent", R"({"folderId":null,"newFolder":"Legal","parentId":null})",
       R"({"folderId":null,"folderPath":"Legal","newFolderName":"Legal","parentId":null})"},
      {"long name cut to 80", R"({"newFolder":")" + hundred + R"("})",
       R"({"folderId":null,"folderPath":")" + std::string(80, 'n') + R"(","newFolderName":")" + std::string(80, 'n') +
           R"(","parentId":null})"},
      {"blank name", R"({"newFolder":"   "})", "null"},
      {"existing folder wins", R"({"folderId":"fa","newFolder":"Legal","parentId":"fa"})",
       R"({"folderId":"fa","folderPath":"Clients","newFolderName":null,"parentId":null})"},
      {"two objects", R"({"folderId":"fa"} {"folderId":"fb"})", "null"},
      {"id as a number", R"({"folderId":7,"newFolder":"Legal"})", "null"},
      {"member twice", R"({"newFolder":"A","newFolder":"B"})", "null"},
      {"not an object", R"(["{}"])", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_suggestion(c.answer, tree);
    // Writing nothing as "null" lets one comparison cover both outcomes.
    EXPECT_EQ(s ? s->to_json().dump() : "null", c.json);
  }
  // The list for prompts: keys in order, compact, paths from the root.
  EXPECT_EQ(folders_json(tree),
            R"([{"id":"fa","parentId":null,"path":"Clients"},{"id":"fb","parentId":"fa","path":"Clients/Acme"}])");
  EXPECT_EQ(folders_json({}), "[]");
}

// The library in a home of its own and a fake language model on loopback,
// reached through the page's commands.
class Assistant : public ::testing::Test {
 protected:
  Assistant() : router(app) {
    // The temporary home is a member and so already in place when this body runs; the library is
    // opened inside it.
    auto opened = Db::open();
    EXPECT_TRUE(opened) << opened.error().text();
    db = *opened;
    app.state().manage(db);
    // Starts out in English, which the organizer tests rely on; SuggestionPrompt switches it off.
    app.state().manage(std::make_shared<prompts::PromptLanguage>());
    app.state().manage<secrets::SecretStore>(std::make_shared<secrets::FileStore>());
    commands::register_ai_helper_commands(router);
  }

  // The kind has to match the stream shape that chat() produces.
  Json provider() const {
    return Json{{"kind", "openai-compat"}, {"url", model.url()}, {"apiKey", "k"}, {"model", "m"}};
  }

  void add_recording(const std::string& id, const std::string& title, std::optional<std::string> transcription,
                     std::optional<std::string> folder_id = std::nullopt, int second = 0) {
    Recording r;
    r.id = id;
    r.title = title;
    // Turns a count of seconds into a time of day, so tests set the age order of recordings with a
    // plain number: 300 gives 00:05:00 and 3661 gives 01:01:01.
    r.date = fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", second / 3600, second / 60 % 60, second % 60);
    r.file_path = "/nowhere/" + id + ".wav";
    r.transcription = std::move(transcription);
    ASSERT_TRUE(db->insert_or_replace(r));
    // The folder is assigned in a second step through the folder functions, after the row exists.
    if (folder_id) {
      ASSERT_TRUE(db->with_conn([&](sql::Connection& c) { return folders::set_recordings_folder(c, {id}, folder_id); }));
    }
  }

  Folder make_folder(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto f = db->with_conn([&](sql::Connection& c) {
      return folders::create_folder(c, name, parent, std::nullopt, std::nullopt);
    });
    // EXPECT is used because ASSERT works only in functions that return nothing.
    EXPECT_TRUE(f);
    return *f;
  }

  std::vector<Folder> all_folders() {
    return *db->with_conn([](sql::Connection& c) { return folders::list_folders(c); });
  }

  // Dereferences without a check, so the ID must belong to a recording that was added.
  std::optional<std::string> folder_of(const std::string& id) { return (*db->get(id))->folder_id; }

  Result<Json> call(const std::string& name, Json args) { return testing::call_command(router, name, std::move(args)); }

  // Answers the model's turns in order; a turn may look at its request.
  void script(std::vector<std::function<FakeResponse(const Sent&)>> turns) {
    // The handler outlives this function and may be copied, so the turns and the counter are held
    // by shared pointers and stay common to all copies. The counter is atomic because the server
    // may call the handler from its own threads.
    auto shared = std::make_shared<std::vector<std::function<FakeResponse(const Sent&)>>>(std::move(turns));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    model.set_handler([shared, next](const RecordedRequest& r) {
      const size_t i = (*next)++;
      // A request beyond the script gets an error, so an extra turn shows up as a provider
      // failure.
      if (i >= shared->size()) return FakeResponse::json(500, "{\"error\":\"no more turns\"}");
      return (*shared)[i](sent(r));
    });
  }
  static std::function<FakeResponse(const Sent&)> say(std::string text) {
    return [text](const Sent&) { return chat(text); };
  }

  testing::TempHome home;
  App app;
  Router router;
  std::shared_ptr<Db> db;
  FakeHttpServer model;
};

// An unknown recording, one already filed and one with a blank or missing transcript all give
// null, not an error, and cost no model request.
TEST_F(Assistant, SuggestionAsksOnlyWhenThereIsSomethingToFile) {
  const Folder clients = make_folder("Clients");
  add_recording("filed", "Call", "hello", clients.id);
  add_recording("blank", "Call", " \n\t ");
  add_recording("none", "Call", std::nullopt);
  for (const char* id : {"missing", "filed", "blank", "none"}) {
    SCOPED_TRACE(id);
    auto r = call("suggest_recording_folder", Json{{"providerCfg", provider()}, {"recordingId", id}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(Assistant, SuggestionPrompt) {
  const Folder clients = make_folder("Clients");
  const Folder acme = make_folder("Acme", clients.id);
  // 3,000 characters of two bytes each, then more.
  std::string transcript;
  // With two bytes to each character, a cut by bytes would give a different excerpt from a cut by
  // characters.
  for (int i = 0; i < 3000; ++i) transcript += "é";
  // The two leading spaces count towards the 3000 characters, so 2998 of the accented letters fit,
  // which is 5996 bytes. "TAIL" lies beyond the cut and must not appear in the prompt.
  add_recording("rec", "Acme renewal", "  " + transcript + "TAIL");
  model.enqueue(chat(R"({"folderId":")" + acme.id + R"("})"));

  // Has to come before the call; it puts "Spanish" into the system text as the language for new
  // folder names.
  app.state().get<prompts::PromptLanguage>().set_english(false);
  auto r = call("suggest_recording_folder", Json{{"providerCfg", provider()}, {"recordingId", "rec"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"folderId":")" + acme.id + R"(","folderPath":"Clients/Acme","newFolderName":null,"parentId":null})");

  ASSERT_EQ(model.requests().size(), 1u);
  const Sent s = sent(model.requests()[0]);
  EXPECT_EQ(s.system,
            "You file call recordings into folders (projects). Reply with ONLY one JSON object: "
            "{\"folderId\":\"<existing id>\"} when an existing folder clearly fits, {\"newFolder\":\"<short name in "
            "Spanish>\",\"parentId\":<existing id or null>} when a new folder would clearly help, or {} when unsure. "
            "Prefer existing folders. No prose.");
  // The excerpt is cut from the stored text, untrimmed, by characters.
  EXPECT_EQ(s.user, "Folders: " + folders_json(all_folders()) + "\n\nTitle: Acme renewal\n\nTranscript (excerpt):   " +
                        transcript.substr(0, 2 * 2998));
  EXPECT_EQ(s.body["max_tokens"], 120);
  EXPECT_EQ(s.body["temperature"], 0);
  // Nothing was written.
  EXPECT_FALSE(folder_of("rec"));
}

TEST_F(Assistant, SuggestionFailures) {
  add_recording("rec", "Call", "We talked.");
  model.enqueue(FakeResponse::json(500, "{\"error\":\"down\"}"));
  auto r = call("suggest_recording_folder", Json{{"providerCfg", provider()}, {"recordingId", "rec"}});
  ASSERT_FALSE(r);
  // The service's own error text must reach the caller, so just that part is looked for.
  EXPECT_NE(r.error().text().find("down"), std::string::npos) << r.error().text();

  model.enqueue(FakeResponse::no_answer());
  // Calls the function behind the command, which takes the time limit as an argument; half a
  // second keeps the test short.
  auto timed_out = suggest_recording_folder(*db, app.runtime(), "rec", decode<ProviderConfig>(provider()), true,
                                            nullptr, 500ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "timeout");

  // Prose without an object means the model made no suggestion: the call succeeds with null,
  // unlike the two failures above.
  model.enqueue(chat("I would not file it anywhere."));
  r = call("suggest_recording_folder", Json{{"providerCfg", provider()}, {"recordingId", "rec"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
}

TEST_F(Assistant, OrganizerToolLoop) {
  // The last argument makes r1 one second newer than r2. Recordings are listed newest first, and
  // the expected opening text depends on that.
  add_recording("r1", "Acme kickoff", "t", std::nullopt, 2);
  add_recording("r2", "Acme pricing", "t", std::nullopt, 1);
  const std::string system_en =
      "You organise a user's call recordings into folders (shown to the user as projects). To act, reply with ONLY "
      "one JSON object, no prose:\n{\"tool\":\"list_folders\"}\n{\"tool\":\"create_folder\",\"name\":\"Acme\","
      "\"parentId\":null}\n{\"tool\":\"move_recordings\",\"ids\":[\"recording-id\"],\"folderId\":\"folder-id\"}  "
      "(folderId null = no folder)\nYou get each tool result back and may call more tools. Use only recording ids "
      "from the list you are given and folder ids returned by the tools. Create a folder only when none fits. When "
      "finished, reply in English with a short plain-text summary of what you did (no JSON).";
  std::vector<Sent> seen;
  // Wraps a turn so that its request is kept before it is answered. The list is captured by
  // reference and must stay alive as long as the script is in use.
  auto record = [&seen](std::function<FakeResponse(const Sent&)> f) {
    return [&seen, f](const Sent& s) {
      seen.push_back(s);
      return f(s);
    };
  };
  // The fake model reads the created folder's id from the tool result, as a
  // model would.
  auto move_to_created = [](const Sent& s) {
    // Searches from the end to find the latest result, because the user text repeats the whole
    // exchange so far. The ID is what stands between this marker and the next quote.
    const std::string marker = "{\"created\":{\"id\":\"";
    const size_t at = s.user.rfind(marker) + marker.size();
    const std::string id = s.user.substr(at, s.user.find('"', at) - at);
    // "not-shown" is not among the listed recordings. It is left out without an error, so the step
    // reports two moved, not three.
    return chat("{\"tool\":\"move_recordings\",\"ids\":[\"r1\",\"r2\",\"not-shown\"],\"folderId\":\"" + id + "\"}");
  };
  // Two good calls, two that fail and a closing sentence. A failed tool call does not end the
  // loop; its error goes back to the model as the result and the next turn follows.
  script({record(say("{\"tool\":\"create_folder\",\"name\":\"  Acme \",\"parentId\":null}")), record(move_to_created),
          record(say("{\"tool\":\"create_folder\",\"name\":\"   \"}")),
          record(say("{\"tool\":\"move_recordings\",\"ids\":[\"r1\"],\"folderId\":\"gone\"}")),
          record(say("Filed both Acme calls under Acme."))});

  auto r = call("assistant_organize", Json{{"providerCfg", provider()}, {"request", "  put Acme calls together \n"}});
  ASSERT_TRUE(r) << r.error().text();
  const auto folders = all_folders();
  // Still one folder: the call with the blank name created nothing.
  ASSERT_EQ(folders.size(), 1u);
  const std::string created = R"({"created":{"id":")" + folders[0].id + R"(","name":"Acme"}})";
  // "changed" stays true although the last two steps failed, since the earlier ones altered the
  // library.
  EXPECT_EQ(r->dump(), Json({{"message", "Filed both Acme calls under Acme."},
                             {"steps", Json::array({Json{{"tool", "create_folder"}, {"summary", created}},
                                                    Json{{"tool", "move_recordings"}, {"summary", R"({"moved":2})"}},
                                                    Json{{"tool", "create_folder"},
                                                         {"summary", R"({"error":"folder name cannot be empty"})"}},
                                                    Json{{"tool", "move_recordings"},
                                                         {"summary", R"({"error":"folder not found: gone"})"}}})},
                             {"changed", true}})
                           .dump());
  EXPECT_EQ(folder_of("r1"), folders[0].id);
  EXPECT_EQ(folder_of("r2"), folders[0].id);

  // Four tool turns and the closing sentence, each with a request of its own.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].system, system_en);
  EXPECT_EQ(seen[0].body["max_tokens"], 600);
  const std::string opening =
      R"(Recordings: [{"date":"2026-01-01T00:00:02+00:00","folderId":null,"id":"r1","title":"Acme kickoff"},)"
      R"({"date":"2026-01-01T00:00:01+00:00","folderId":null,"id":"r2","title":"Acme pricing"}])"
      "\n\nUser request: put Acme calls together";
  EXPECT_EQ(seen[0].user, opening);
  // The model's answer is repeated word for word, with the spaces around the name, while the tool
  // result shows the trimmed "Acme".
  EXPECT_EQ(seen[1].user, opening + "\n\nAssistant: {\"tool\":\"create_folder\",\"name\":\"  Acme \",\"parentId\":null}"
                                    "\nTool result: " +
                              created);
  EXPECT_TRUE(seen[4].user.ends_with("\nTool result: {\"error\":\"folder not found: gone\"}"));
}

TEST_F(Assistant, OrganizerOutcomes) {
  add_recording("r1", "Old call", "t", std::nullopt, 1);
  struct Case {
    const char* name;
    std::vector<std::function<FakeResponse(const Sent&)>> turns;
    std::optional<std::string> message;  // none: the command fails
    // Left empty together with a missing message, this means that any failure will do.
    std::string error;
    size_t steps;
  };
  const std::string list = R"({"tool":"list_folders"})";
  // Only a complete call of a known tool is carried out. A call with text after it, without its
  // name or for an unknown tool is taken as the final message and returned as it stands. The loop
  // stops after six turns with an empty message, so the seventh is not asked for.
  const std::vector<Case> cases = {
      {"plain text at once", {say("Nothing to do.")}, "Nothing to do.", "", 0},
      {"empty answer", {say("")}, std::nullopt, "empty response", 0},
      {"white space only", {say(" \n ")}, std::nullopt, "empty response", 0},
      {"a call then a sentence with a brace", {say(list + " and then } more")}, list + " and then } more", "", 0},
      {"create without a name", {say(R"({"tool":"create_folder"})")}, R"({"tool":"create_folder"})", "", 0},
      {"an unknown tool", {say(R"({"tool":"delete_all"})")}, R"({"tool":"delete_all"})", "", 0},
      {"six tool turns", {say(list), say(list), say(list), say(list), say(list), say(list), say("never asked")}, "",
       "", 6},
      {"provider failure", {say(list), [](const Sent&) { return FakeResponse::json(401, "{}"); }}, std::nullopt, "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = model.requests().size();
    // Installs a new script with its counter back at zero, so turns left over from one case cannot
    // answer the next.
    script(c.turns);
    auto r = call("assistant_organize", Json{{"providerCfg", provider()}, {"request", "tidy"}});
    if (!c.message) {
      ASSERT_FALSE(r);
      if (!c.error.empty()) EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["message"], *c.message);
    EXPECT_EQ((*r)["steps"].size(), c.steps);
    // Listing folders is a step but not a change.
    EXPECT_EQ((*r)["changed"], false);
    EXPECT_LE(model.requests().size() - before, 6u);
  }
}

TEST_F(Assistant, OrganizerTimeoutKeepsEarlierChanges) {
  add_recording("r1", "Call", "t");
  // The folder is created in the first turn, well before the third one hangs.
  script({say(R"({"tool":"create_folder","name":"Kept"})"), say(R"({"tool":"list_folders"})"),
          [](const Sent&) { return FakeResponse::no_answer(); }});
  auto r = organize(*db, app.runtime(), decode<ProviderConfig>(provider()), "tidy", true, nullptr, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timeout");
  // Nothing is rolled back on a timeout: each tool's effect stays in the library even when the
  // organizer as a whole returns an error.
  ASSERT_EQ(all_folders().size(), 1u);
  EXPECT_EQ(all_folders()[0].name, "Kept");
}

TEST_F(Assistant, OrganizerBounds) {
  // 301 recordings: the oldest is neither shown nor movable. (No fsync per
  // row: this is a scratch library.)
  ASSERT_TRUE(db->with_conn([](sql::Connection& c) { return c.exec("PRAGMA synchronous=OFF"); }));
  // The counter is also the time in seconds, so r000 is the oldest and r300 the newest. With 301
  // rows, one falls outside the 300 that are shown.
  for (int i = 0; i <= 300; ++i) add_recording(fmt::format("r{:03}", i), "Call", "t", std::nullopt, i);
  const Folder target = make_folder("Target");
  // 150 folders make a tool result well past 6,000 characters.
  for (int i = 0; i < 150; ++i) make_folder(fmt::format("Folder number {:03}", i));
  std::vector<Sent> seen;
  script({[&](const Sent& s) {
            seen.push_back(s);
            // One ID that was not shown and one that was: just r300 may move, hence "moved":1
            // below.
            return chat(R"({"tool":"move_recordings","ids":["r000","r300"],"folderId":")" + target.id + R"("})");
          },
          [&](const Sent& s) {
            seen.push_back(s);
            // Leaves "folderId" out altogether, which has the same effect as null.
            return chat(R"({"tool":"move_recordings","ids":["r300"]})");
          },
          [&](const Sent& s) {
            seen.push_back(s);
            return chat(R"({"tool":"list_folders"})");
          },
          [&](const Sent& s) {
            seen.push_back(s);
            return chat("Done.");
          }});
  auto r = call("assistant_organize", Json{{"providerCfg", provider()}, {"request", "tidy"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen[0].user.find("\"r000\""), std::string::npos);
  EXPECT_NE(seen[0].user.find("\"r001\""), std::string::npos);
  EXPECT_EQ((*r)["steps"][0]["summary"], R"({"moved":1})");
  EXPECT_EQ(folder_of("r000"), std::nullopt);
  // A null folder takes the recording out again.
  EXPECT_EQ((*r)["steps"][1]["summary"], R"({"moved":1})");
  EXPECT_EQ(folder_of("r300"), std::nullopt);
  // The recording ends where it began, without a folder, but moves were made, so this is still
  // true.
  EXPECT_EQ((*r)["changed"], true);

  // No folder was added or renamed after the model asked for the list, so reading it now gives the
  // same text that the tool returned.
  const std::string listing = folders_json(all_folders());
  ASSERT_GT(listing.size(), 6000u);
  // Long results are shortened twice, to different lengths: the page's step summary keeps 200
  // characters, the model gets 6000.
  EXPECT_EQ((*r)["steps"][2]["summary"], listing.substr(0, 200));
  EXPECT_TRUE(seen[3].user.ends_with("\nTool result: " + listing.substr(0, 6000)));
}

}  // namespace
}  // namespace sonvale::ai::folder_assistant
