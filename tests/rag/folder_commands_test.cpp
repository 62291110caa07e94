// The folder commands as the page calls them, the background watcher with
// short waits, and the refresh of imported documents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "core/shutdown.h"
#include "core/unique_fd.h"
#include "rag/folder_service.h"
#include "rag/import.h"
#include "rag/refresh.h"
#include "rag/store.h"
#include "rag/text.h"
#include "rag_fixtures.h"
#include "settings/prompt_language.h"
#include "support/bridge_client.h"
#include "support/process.h"
#include "support/router_call.h"

namespace sonvale {
namespace {

using namespace rag_test;
using rag_folders::RagFolderService;

// Polls `done` for up to 10 s; a sign that the system has caught up, never a
// measure of speed.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the final sleep, so a condition met during that sleep still counts.
  return done();
}

// For its life, the calling thread reads and writes files only as their mode
// allows its user, even as root: it gives up the capabilities that override
// file modes (capabilities belong to each thread, so nothing else changes).
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride() {
    // If the capabilities cannot be read, `changed_` stays false and the destructor restores
    // nothing.
    if (::syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Each struct holds 32 capabilities, so the division picks the struct and the remainder the
    // bit. Only the effective set is cleared; the permitted set keeps both, which is what lets the
    // destructor raise them again.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) reduced[cap / 32].effective &= ~(1u << (cap % 32));
    changed_ = ::syscall(SYS_capset, &head_, reduced) == 0;
  }
  ~WithoutFileAccessOverride() {
    if (changed_) ::syscall(SYS_capset, &head_, saved_);
  }
  // A copy would restore the saved capabilities a second time, possibly while the original still
  // relies on the reduced set.
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  // Pid 0 means the calling thread, and version 3 of the interface uses two data structs, hence
  // the arrays of two.
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

// Fixture that calls the folder commands through the router and collects the project id of each
// "rag:folders-changed" event. The watcher does not run until a test calls `start_watcher`.
class FolderCommands : public RagTest {
 public:
  void SetUp() override {
    RagTest::SetUp();
    // Made canonical so that the paths the commands report can be compared directly, even if the
    // temporary folder is reached through a link.
    root = fs::canonical(home.tmp()) / "notes";
    fs::create_directories(root);
    shared_engine = std::shared_ptr<rag::RagEngine>(std::move(engine));
    app.state().manage(db);
    app.state().manage(shared_engine);
    app.state().manage(std::make_shared<ai::prompts::PromptLanguage>());
    RagFolderService::Params p;
    // Short waits, so that stopping the watcher and waiting for several passes take little time.
    p.tick = std::chrono::milliseconds(20);
    service = std::make_shared<RagFolderService>(p);
    app.state().manage(service);
    register_all_commands(router);
    app.events().listen("rag:folders-changed", [this](const std::string&, const Json& payload) {
      // The watcher may emit from a thread other than the test's, so the list is only touched
      // under the lock.
      std::lock_guard lk(mu);
      events.push_back(payload["projectId"]);
    });
  }
  // Waits until the watcher has really ended, because the members it works with are destroyed
  // after this.
  void TearDown() override {
    service->stop(app.runtime());
    ASSERT_TRUE(eventually([&] { return !service->watcher_running(); }));
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(router, name, std::move(args));
  }
  Json ok(const std::string& name, Json args = Json::object()) { return must(call(name, std::move(args))); }
  std::string project(const std::string& name = "P") {
    return ok("rag_create_project", {{"input", {{"name", name}}}})["id"];
  }
  // Returns a copy taken under the lock, so the caller can compare it while events still arrive.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  // Uses whatever `service` points to at the time, so a test can put in one with other settings
  // first.
  void start_watcher() { rag_folders::start_folder_watcher(app, db, shared_engine, service); }

  fs::path root;
  std::shared_ptr<rag::RagEngine> shared_engine;
  std::shared_ptr<RagFolderService> service;
  App app;
  Router router{app};
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(FolderCommands, LinkSyncListUnlink) {
  const std::string pid = project();
  testing::write_text(root / "a.md", "Alpha.");
  testing::write_text(root / "z" / "b.md", "Beta.");
  Json f = ok("rag_link_folder", {{"projectId", pid}, {"directoryPath", root.string()}});
  EXPECT_EQ(f["status"], "watching");
  // Counts b.md in the subfolder too: the link covers the whole tree.
  EXPECT_EQ(f["documentCount"], 2);
  EXPECT_EQ(f["path"], root.string());
  EXPECT_EQ(seen(), std::vector<std::string>{pid});

  // Linked again: the same link, and the event again.
  EXPECT_EQ(ok("rag_link_folder", {{"projectId", pid}, {"directoryPath", root.string()}})["id"], f["id"]);
  EXPECT_EQ(seen().size(), 2u);

  auto other = fs::canonical(home.tmp()) / "another";
  fs::create_directories(other);
  ok("rag_link_folder", {{"projectId", pid}, {"directoryPath", other.string()}});
  Json listed = ok("rag_list_folders", {{"projectId", pid}});
  ASSERT_EQ(listed.size(), 2u);
  // "another" is listed before "notes" although it was linked second.
  EXPECT_EQ(listed[0]["path"], other.string());
  EXPECT_EQ(listed[1]["path"], root.string());

  EXPECT_EQ(ok("rag_sync_folder", {{"id", f["id"]}})["id"], f["id"]);
  // Two links of the same folder, one link of the other and one sync make four events.
  EXPECT_EQ(seen().size(), 4u);

  EXPECT_EQ(call("rag_sync_folder", {{"id", "nope"}}).error().text(), "Query returned no rows");
  EXPECT_EQ(call("rag_unlink_folder", {{"id", "nope"}}).error().text(), "Query returned no rows");
  // The folder z lies inside the linked root, so linking it as well would cover the same files
  // twice.
  EXPECT_EQ(call("rag_link_folder", {{"projectId", pid}, {"directoryPath", (root / "z").string()}}).error().text(),
            rag_folders::kOverlap);
  // None of the three failed calls sent an event.
  EXPECT_EQ(seen().size(), 4u);

  EXPECT_TRUE(ok("rag_unlink_folder", {{"id", f["id"]}}).is_null());
  EXPECT_EQ(seen().size(), 5u);
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", pid}}).size(), 1u);
  // Unlinking also removed the two documents that came from the folder. The link that is left
  // points to an empty folder.
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", pid}}).size(), 0u);
}

TEST_F(FolderCommands, WatcherRunsOncePerStartAndStops) {
  const std::string p1 = project("one"), p2 = project("two");
  for (auto name : {"a", "b", "c"}) fs::create_directories(root / name);
  fs::create_directories(root / "d");
  // Linked out of order, with the second project's folder added last, so that the event order
  // below does not simply follow the order of linking.
  for (auto name : {"c", "a", "b"})
    ok("rag_link_folder", {{"projectId", p1}, {"directoryPath", (root / name).string()}});
  ok("rag_link_folder", {{"projectId", p2}, {"directoryPath", (root / "d").string()}});
  {
    // Linking already sent events. They are dropped so that only those of the watcher's pass are
    // compared.
    std::lock_guard lk(mu);
    events.clear();
  }
  // A long wait between passes: a second task would show as a second pass.
  auto fresh = std::make_shared<RagFolderService>(RagFolderService::Params{std::chrono::milliseconds(20), 1000});
  // The watcher below and TearDown use this service, while the app state still holds the one from
  // SetUp.
  service = fresh;
  start_watcher();
  // The second start must not add another watcher.
  start_watcher();
  ASSERT_TRUE(eventually([&] { return service->passes_done() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(service->passes_done(), 1u);
  // A pass visits the projects in id order and sends one event for each folder. If p1 has the
  // smaller id, the list is p1 three times and then p2; otherwise p2 comes first.
  const std::string first = std::min(p1, p2), second = std::max(p1, p2);
  std::vector<std::string> expected;
  for (const auto& p : {first, second})
    for (int i = 0; i < (p == p1 ? 3 : 1); ++i) expected.push_back(p);
  EXPECT_EQ(seen(), expected);

  service->stop(app.runtime());
  EXPECT_TRUE(eventually([&] { return !service->watcher_running(); }));
  // Stopping ends the wait between passes without running another pass.
  EXPECT_EQ(service->passes_done(), 1u);
  // Commands still work after the stop.
  EXPECT_EQ(ok("rag_list_folders", {{"projectId", p1}}).size(), 3u);
}

TEST_F(FolderCommands, ManualSyncWaitsForTheRunningPass) {
  const std::string pid = project();
  Json f = ok("rag_link_folder", {{"projectId", pid}, {"directoryPath", root.string()}});
  auto guard = must(service->lock_sync());  // what a running pass holds
  // Runs on a thread of its own, since the call blocks for as long as this test holds the guard.
  auto pending = std::async(std::launch::async, [&] { return call("rag_sync_folder", {{"id", f["id"]}}); });
  // Still waiting after 200 ms means that the command has not gone past the lock. The guard must
  // be released before `pending.get()`, or the two would wait for each other.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto release = std::move(guard); }
  EXPECT_TRUE(must(pending.get())["id"] == f["id"]);
}

TEST_F(FolderCommands, ShutdownStepStopsTheWatcher) {
  const std::string pid = project();
  ok("rag_link_folder", {{"projectId", pid}, {"directoryPath", root.string()}});
  ShutdownCoordinator coordinator;
  service->add_shutdown_step(coordinator, app.runtime());
  start_watcher();
  // Two passes show that the watcher is repeating its work before it is stopped.
  ASSERT_TRUE(eventually([&] { return service->passes_done() >= 2; }));
  coordinator.run();
  ASSERT_TRUE(eventually([&] { return !service->watcher_running(); }));
  const auto passes = service->passes_done();
  // Five ticks of 20 ms, in which a watcher still alive could add a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(service->passes_done(), passes);
}

TEST_F(FolderCommands, WatcherDoesNotRereadWhatFailed) {
  const std::string pid = project();
  // The last byte is é in Latin-1. In UTF-8 it opens a longer sequence that never follows, so the
  // text is invalid.
  testing::write_text(root / "bad.txt", "caf\xE9");
  ok("rag_link_folder", {{"projectId", pid}, {"directoryPath", root.string()}});
  // Remembered: a later pass fails it again with its text, without reading.
  rag_folders::WatcherMemory memory(*shared_engine, std::chrono::milliseconds(60000));
  int reads = 0;
  // The last argument is called when a file is read, so `reads` tells a real attempt from a
  // remembered failure. The test runs the passes itself and starts no watcher.
  rag_folders::SyncEnv env{memory, shared_engine->search_cache(), &memory, [&](const fs::path&) { ++reads; }};
  auto pass = [&] { return must(service->sync_all(*db, env)); };
  EXPECT_EQ(pass()[0].last_error, rag_folders::kInvalidUtf8);
  // Linking already failed on this file, but the memory is new, so the first pass has to read it
  // once more.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(pass()[0].last_error, rag_folders::kInvalidUtf8);
  EXPECT_EQ(reads, 1);
  // Changed on disk: read again.
  testing::write_text(root / "bad.txt", "fixed, longer");
  EXPECT_EQ(pass()[0].status, "watching");
  // The new text has 13 bytes instead of 4, so the change is visible from the size even if the
  // modification time is too coarse to differ.
  EXPECT_EQ(reads, 2);

  // A file that could not be opened and is then fixed by its permissions
  // alone, which leave its size and modification time as they were: the
  // next pass reads it.
  testing::write_text(root / "locked.md", "Readable at last.");
  ::chmod((root / "locked.md").c_str(), 0);
  {
    WithoutFileAccessOverride plain_user;  // when the tests run as root
    // Checks the premise: if mode 0 did not keep this thread out, the expectations below would
    // prove nothing.
    ASSERT_FALSE(UniqueFd(::open((root / "locked.md").c_str(), O_RDONLY))) << "a file of mode 0 could be read";
    EXPECT_EQ(pass()[0].last_error, "Permission denied");
    // The failed attempt to open counts as a read, and the next pass must not add another.
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(pass()[0].last_error, "Permission denied");
    EXPECT_EQ(reads, 3);
    ::chmod((root / "locked.md").c_str(), 0644);
    auto fixed = pass()[0];
    EXPECT_EQ(fixed.status, "watching");
    EXPECT_EQ(fixed.last_error, std::nullopt);
    // One new read: the changed permissions were noticed although the content is the same.
    EXPECT_EQ(reads, 4);
  }
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", pid}}).size(), 2u);
}

TEST_F(FolderCommands, RefreshImported) {
  const std::string pid = project();
  EXPECT_EQ(ok("rag_refresh_imported", {{"projectId", pid}}),
            (Json{{"scanned", 0}, {"refreshed", 0}, {"unchanged", 0}, {"unavailable", 0}, {"errors", 0}}));
  // A separator or ".." in the id is refused up front; as part of a path it would lead outside the
  // project's own folder.
  EXPECT_EQ(call("rag_refresh_imported", {{"projectId", "a/b"}}).error().text(), "invalid project id");
  EXPECT_EQ(call("rag_refresh_imported", {{"projectId", ".."}}).error().text(), "invalid project id");

  auto src = fs::canonical(home.tmp()) / "src";
  // Writes a file and imports it, returning the document as it was then, to compare with its state
  // after the refresh.
  auto import = [&](const std::string& name, const std::string& text) {
    testing::write_text(src / name, text);
    return ok("rag_import_document", {{"projectId", pid}, {"sourcePath", (src / name).string()}});
  };
  Json same = import("same.md", "Unchanged words.");
  Json gone = import("gone.md", "Gone words.");
  Json changed = import("changed.md", "Old words.");
  Json linked = import("linked.md", "Linked words.");
  Json clash = import("clash.md", "Clash words.");
  Json broken = import("broken.md", "Fine words.");
  fs::remove(src / "gone.md");
  testing::write_text(src / "changed.md", "New words, more of them.");
  // Replaced by a link to a readable file. Following it would give the document the content of
  // same.md.
  fs::remove(src / "linked.md");
  fs::create_symlink(src / "same.md", src / "linked.md");
  // Now has the same bytes as same.md, which is already a document of this project, so taking them
  // over would create a duplicate.
  testing::write_text(src / "clash.md", "Unchanged words.");
  testing::write_text(src / "broken.md", "bad \xFF bytes");

  Json r = ok("rag_refresh_imported", {{"projectId", pid}});
  // changed.md is refreshed and same.md is unchanged. The other four split into one unavailable
  // and three errors, and 1 + 1 + 1 + 3 gives the six scanned.
  EXPECT_EQ(r, (Json{{"scanned", 6}, {"refreshed", 1}, {"unchanged", 1}, {"unavailable", 1}, {"errors", 3}}));

  auto docs = ok("rag_list_documents", {{"projectId", pid}});
  // Looks in the list fetched after the refresh. The ids are stable, so the old record finds its
  // new state; null means that the document is gone.
  auto by_id = [&](const Json& d) {
    for (auto& x : docs)
      if (x["id"] == d["id"]) return x;
    return Json();
  };
  Json c = by_id(changed);
  EXPECT_EQ(c["contentHash"], rag::hash_bytes("New words, more of them."));
  // The new content is stored under a new path, and the former copy is removed as checked below.
  EXPECT_NE(c["sourcePath"], changed["sourcePath"]);
  EXPECT_EQ(testing::read_text(c["sourcePath"].get<std::string>()), "New words, more of them.");
  EXPECT_FALSE(fs::exists(changed["sourcePath"].get<std::string>()));  // the former copy went
  // The clash keeps everything it had; its would-be copy is gone.
  Json k = by_id(clash);
  EXPECT_EQ(k["contentHash"], clash["contentHash"]);
  EXPECT_EQ(k["sourcePath"], clash["sourcePath"]);
  EXPECT_EQ(k["status"], "indexed");
  EXPECT_EQ(k["chunkCount"], clash["chunkCount"]);
  // Text that can no longer be read: marked failed, no new copy.
  Json b = by_id(broken);
  EXPECT_EQ(b["status"], "error");
  EXPECT_EQ(b["sourcePath"], broken["sourcePath"]);
  // A source that has disappeared does not harm the document, which stays indexed.
  EXPECT_EQ(by_id(gone)["status"], "indexed");
  EXPECT_EQ(by_id(linked)["contentHash"], linked["contentHash"]);
  size_t copies = 0;
  for (auto& e : fs::directory_iterator(home.home() / "Sonvale/Projects" / pid / "Documents")) {
    (void)e;
    ++copies;
  }
  // One copy for each document: changed.md swapped its copy for a new one, and the failed
  // refreshes left none behind.
  EXPECT_EQ(copies, 6u);
}

// The whole program: with a folder linked and its watcher running, a
// SIGTERM still ends it promptly and cleanly.
TEST(FolderWatcherProcess, HeadlessExitsOnSignalWithFoldersLinked) {
  testing::TempHome home;
  // The model is placed in the cache beforehand and the address below leads nowhere, so the
  // program has to work without a download.
  write_tiny_model(home.home() / "Sonvale/ModelCache/embeddings/multilingual-e5-small");
  auto dir = fs::canonical(home.tmp()) / "notes";
  testing::write_text(dir / "a.md", "Alpha.");
  auto env = home.env();
  env["SONVALE_EMBED_MODEL_BASE"] = "http://127.0.0.1:9/unused";
  testing::Child app({SONVALE_BIN, "--headless"}, env);
  // Waits for the program to report its port and token, which the requests below need.
  auto ready = testing::expect_ready(app);
  ASSERT_NE(ready.port, 0);
  auto ipc = [&](const std::string& cmd, const Json& args) {
    auto r = testing::ipc_request(ready.port, ready.token, cmd, args.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  };
  const std::string pid = ipc("rag_create_project", {{"input", {{"name", "P"}}}})["id"];
  // The count is already 1 in the reply, so the folder was synced before the command answered.
  EXPECT_EQ(ipc("rag_link_folder", {{"projectId", pid}, {"directoryPath", dir.string()}})["documentCount"], 1);
  app.signal(SIGTERM);
  // Exit code 0 means that the program handled the signal and shut down by itself instead of being
  // killed by it.
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace sonvale
