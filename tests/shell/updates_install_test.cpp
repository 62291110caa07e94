// `updates_install` in process: the stand-in program in a temporary folder is
// replaced, and the restart is recorded instead of run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "updates_fixture.h"

namespace sonvale::testing {
namespace {

using UpdateInstall = UpdatesTest;
using Phase = std::pair<std::string, std::optional<uint64_t>>;

// These texts tell apart how far an install got. In the tests below kCaptureBusy comes before any
// download request, kDownloadFailed up to and including the signature check, and kInstallFailed
// after it. They are compared as whole strings, so a change of wording in the command has to be
// made here too.
constexpr const char* kDownloadFailed = "Could not download or verify the update. No file was installed.";
constexpr const char* kInstallFailed = "Could not install the update.";
constexpr const char* kCaptureBusy = "Cannot install while a capture is active or still being saved.";

// Follows one update from check to restart. The check has to come first, because the install works
// on the pending update that the check leaves behind.
TEST_F(UpdateInstall, DownloadsVerifiesReplacesAndRestarts) {
  start();
  const std::string bundle = new_program();
  serve(release("0.9.1", bundle), bundle);
  ASSERT_TRUE(call("updates_check"));

  auto r = call("updates_install");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_text(exe), version_script("0.9.1", "echo new\n"));
  // The mask perms::all also covers the set-user-ID, set-group-ID and sticky bits, so a stray
  // special bit fails the comparison as well as a wrong rwx bit.
  EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  EXPECT_TRUE(strays().empty());

  auto ev = sent();
  // Four is the least a good run can send: the opening event at 0, one progress event, "verifying"
  // and "installing". It is an ASSERT because the lines below take the front, the back and the one
  // before the back.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front().phase, "downloading");
  EXPECT_EQ(ev.front().downloaded, 0u);
  EXPECT_FALSE(ev.front().total);
  uint64_t last = 0;
  // Index 0 is the opening event and the last two are "verifying" and "installing", so this visits
  // the progress events between them. With four events it runs for i = 1 alone. The byte count has
  // to rise each time, so a repeated count fails.
  for (size_t i = 1; i + 2 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].phase, "downloading");
    EXPECT_GT(ev[i].downloaded, last);
    EXPECT_EQ(ev[i].total, bundle.size());
    last = ev[i].downloaded;
  }
  // The last progress event has to report the full size before "verifying" may follow, so a
  // listener sees the download reach its end.
  EXPECT_EQ(last, bundle.size());
  EXPECT_EQ(ev[ev.size() - 2].phase, "verifying");
  EXPECT_EQ(ev.back().phase, "installing");
  EXPECT_EQ(ev.back().downloaded, bundle.size());
  EXPECT_EQ(ev.back().total, bundle.size());

  auto rs = restarted();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].executable, exe);
  EXPECT_EQ(rs[0].arguments, (std::vector<std::string>{"sonvale", "--headless"}));
  EXPECT_TRUE(rs[0].flags.installing);  // the reservation lasts until the new program runs
  // The token went with the download: it is on the service's own origin.
  EXPECT_EQ(server.requests().back().target, "/bundle.tar.gz");
  EXPECT_EQ(server.requests().back().header("authorization"), std::string("Bearer ") + kToken);
}

// There are two ways to have nothing to install: no check has run yet, or the check was answered
// with 204, which succeeds but leaves nothing pending. Both give the same message and send no
// event, not even the opening "downloading".
TEST_F(UpdateInstall, NeedsAPendingUpdate) {
  start();
  auto r = call("updates_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Check for updates again before installing.");
  server.enqueue(FakeResponse::text(204, ""));
  ASSERT_TRUE(call("updates_check"));
  EXPECT_EQ(call("updates_install").error().text(), "Check for updates again before installing.");
  EXPECT_TRUE(sent().empty());
}

// Holds the gate in three ways, one at a time. Each hold is released before the next row, so every
// refusal has a single cause.
TEST_F(UpdateInstall, GateRefusalDownloadsNothing) {
  start();
  const std::string bundle = new_program();
  serve(release("0.9.1", bundle), bundle);
  ASSERT_TRUE(call("updates_check"));

  struct Case {
    const char* what;
    std::function<void()> hold, release;
  };
  auto session = std::make_shared<Session>("s1", dir / "s1.wav", UniqueFd());
  // An ASSERT inside one of these lambdas returns from the lambda and not from the test, so after
  // a failed hold the loop still goes on to the install.
  const std::vector<Case> cases = {
      {"the page is busy", [&] { ASSERT_TRUE(call("updates_set_capture_busy", {{"busy", true}})); },
       [&] { ASSERT_TRUE(call("updates_set_capture_busy", {{"busy", false}})); }},
      {"the mirror shows a pause", [&] { mirror->broadcast(app.events(), RecordingMirror{true, true, 1}); },
       [&] { mirror->broadcast(app.events(), RecordingMirror{}); }},
      {"a session is open", [&] { ASSERT_TRUE(sessions->insert(session)); },
       [&] { ASSERT_TRUE(sessions->take("s1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.hold();
    auto r = call("updates_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCaptureBusy);
    c.release();
  }
  // The refusal has to come before the download request and before the first event, so after three
  // attempts both are still at nothing.
  EXPECT_EQ(requests_to("/bundle.tar.gz"), 0u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(read_text(exe), version_script("0.9.0"));
  // A refusal does not use up the pending update: once the capture is over, the install can be
  // tried again without another check.
  EXPECT_TRUE(manager->pending());
}

// Each row breaks one thing and then expects the same state afterwards: the old program in place,
// no stray files, the update still pending and the gate open.
TEST_F(UpdateInstall, FailuresLeaveTheProgramThePendingUpdateAndTheGateAsTheyWere) {
  const std::string good = new_program();
  std::string flipped = good;
  // Flips the lowest bit of the middle byte. The length stays the same, so the size cannot give
  // the damage away and the signature has to.
  flipped[flipped.size() / 2] ^= 1;
  // This bundle and the four after it are signed over their own bytes in the table. They pass the
  // signature check and have to be stopped by what is inside them.
  const std::string old_version = new_program("0.9.0");
  const std::string nested = make_bundle({{"bin/sonvale", version_script("0.9.1")}});
  const std::string link = make_bundle({{"sonvale", "/bin/sh", TarEntry::Type::Symlink}});
  // The exec turns the shell itself into the sleep, so the hanging program is a single process. It
  // would run for 30 seconds, and its row sets the limit to 300 ms.
  const std::string hangs = make_bundle({{"sonvale", "#!/bin/sh\nexec sleep 30\n"}});
  // Prints the expected version but exits with 3, so the right output alone is not enough to be
  // accepted.
  const std::string fails = make_bundle({{"sonvale", "#!/bin/sh\necho 'Sonvale 0.9.1'\nexit 3\n"}});
  auto keep = [](UpdatesParams&) {};

  // The release document names 0.9.1 in every row, whatever signed_version says. The bytes served
  // and the bytes signed differ in the flipped row alone.
  struct Case {
    const char* what;
    std::function<void(UpdatesParams&)> tune;
    std::string served;
    std::string signed_over;     // what the signature covers
    std::string signed_version;  // the version it names
    int status;
    const char* error;
    bool verified;  // got as far as "installing"
  };
  // The first five rows fail before the bundle counts as verified, the last six after it. The old
  // program signed as 0.9.1 belongs to the second group: its signature holds, and the mismatch
  // shows up only at the install step.
  const std::vector<Case> cases = {
      {"a flipped byte", keep, flipped, good, "0.9.1", 200, kDownloadFailed, false},
      {"a signature naming another version", keep, good, good, "0.9.2", 200, kDownloadFailed, false},
      {"no key configured", [](UpdatesParams& p) { p.public_key.clear(); }, good, good, "0.9.1", 200,
       kDownloadFailed, false},
      {"a 404 download", keep, good, good, "0.9.1", 404, kDownloadFailed, false},
      {"a bundle past the size limit", [](UpdatesParams& p) { p.max_bundle_bytes = 64; }, good, good, "0.9.1", 200,
       kDownloadFailed, false},
      {"a program that names another version", keep, old_version, old_version, "0.9.1", 200, kInstallFailed, true},
      {"no sonvale entry", keep, nested, nested, "0.9.1", 200, kInstallFailed, true},
      {"sonvale as a link", keep, link, link, "0.9.1", 200, kInstallFailed, true},
      {"not a tar", keep, "plain bytes", "plain bytes", "0.9.1", 200, kInstallFailed, true},
      {"a program that hangs", [](UpdatesParams& p) { p.version_timeout = std::chrono::milliseconds(300); }, hangs,
       hangs, "0.9.1", 200, kInstallFailed, true},
      {"a program that fails", keep, fails, fails, "0.9.1", 200, kInstallFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The limits and the key are fixed when a manager is built, so each row builds its own. The
    // lambda adjusts the parameters first and returns the manager as a temporary, which
    // initializes m directly without a copy or a move.
    UpdatesManager m = [&] {
      auto p = params();
      c.tune(p);
      return UpdatesManager(std::move(p));
    }();
    Json doc = release("0.9.1", good);
    // The document was made for the good bundle. Its signature is replaced by the row's, which may
    // cover other bytes or name another version.
    doc["signature"] = signer.sign_release(c.signed_over, c.signed_version);
    // The handler refers to doc and c, which end with this round of the loop. The next round sets
    // a new handler before it sends its first request, so the old one is not used again.
    server.set_handler([&](const RecordedRequest& r) {
      if (r.target == kCheckPath) return FakeResponse::json(200, doc.dump());
      return FakeResponse::text(c.status, c.served, "application/gzip");
    });
    ASSERT_TRUE(m.check(nullptr));
    {
      // Drops what was recorded so far, under the mutex, so that the phases read below belong to
      // this install alone.
      std::lock_guard lk(mu);
      events.clear();
    }
    // This test does not call start(), so it installs through m itself instead of through the
    // command.
    auto r = m.install(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(read_text(exe), version_script("0.9.0"));
    EXPECT_TRUE(strays().empty());
    EXPECT_TRUE(m.pending());
    // A default ActivityState means that nothing is held. If a failed install kept its
    // reservation, later installs and captures would meet a closed gate.
    EXPECT_EQ(*m.gate().flags(), updates::ActivityState{});
    auto ev = sent();
    ASSERT_FALSE(ev.empty());
    // Compares two truths: "installing" is the last phase exactly in the rows marked verified. A
    // failed download must therefore stop at an earlier phase, and a bad program must not be
    // reported as a bad download.
    EXPECT_EQ(ev.back().phase == "installing", c.verified);
  }
  EXPECT_TRUE(restarted().empty());
}

// Sends the download to a second server in two ways, first named directly by the release and then
// reached through a redirect. Neither request may carry the token.
TEST_F(UpdateInstall, TheTokenStaysOnTheServicesOrigin) {
  start();
  FakeHttpServer downloads;  // another port: another origin
  const std::string bundle = new_program();
  downloads.set_handler([&](const RecordedRequest&) { return FakeResponse::text(200, bundle); });
  server.set_handler([&](const RecordedRequest& r) {
    if (r.target == kCheckPath) return FakeResponse::json(200, release("0.9.1", bundle, downloads.url("/b")).dump());
    // A redirect from the service to the download host.
    return FakeResponse::text(302, "").with_header("Location", downloads.url("/b"));
  });
  ASSERT_TRUE(call("updates_check"));
  ASSERT_TRUE(call("updates_install"));
  ASSERT_EQ(downloads.requests().size(), 1u);
  EXPECT_FALSE(downloads.requests()[0].header("authorization"));

  // Redirected there from the service's own origin, the token is dropped too.
  Json doc = release("0.9.2", new_program("0.9.2"), server.url("/moved"));
  const std::string second = new_program("0.9.2");
  // The signature has to cover the 0.9.2 bundle that the download host now serves.
  doc["signature"] = signer.sign_release(second, "0.9.2");
  downloads.set_handler([&](const RecordedRequest&) { return FakeResponse::text(200, second); });
  server.set_handler([&](const RecordedRequest& r) {
    if (r.target == kCheckPath) return FakeResponse::json(200, doc.dump());
    return FakeResponse::text(302, "").with_header("Location", downloads.url("/b"));
  });
  ASSERT_TRUE(call("updates_check"));
  auto r = call("updates_install");
  ASSERT_TRUE(r) << r.error().text();
  // The service did receive the token on the first hop. The missing header on the second hop
  // therefore means that it was dropped at the redirect, and not that it was never sent.
  EXPECT_EQ(server.requests().back().header("authorization"), std::string("Bearer ") + kToken);
  ASSERT_EQ(downloads.requests().size(), 2u);
  EXPECT_FALSE(downloads.requests()[1].header("authorization"));
  EXPECT_EQ(read_text(exe), version_script("0.9.2", "echo new\n"));
}

// A chunked answer carries no length, so no event may claim a total, not even the last ones. The
// 1500 ms limit has to leave room for the first download to finish and still end the second, which
// stops halfway.
TEST_F(UpdateInstall, ChunkedDownloadHasNoTotalAndAStallRunsIntoTheLimit) {
  auto p = params();
  p.download_timeout = std::chrono::milliseconds(1500);
  start(std::move(p));
  const std::string bundle = new_program();
  const size_t half = bundle.size() / 2;
  // Queued answers are handed out in order, so they have to be queued as the requests come: first
  // the check, then the download.
  server.enqueue(FakeResponse::json(200, release("0.9.1", bundle).dump()));
  server.enqueue(FakeResponse::stream({bundle.substr(0, half), bundle.substr(half)}, std::chrono::milliseconds(20),
                                      "application/gzip"));
  ASSERT_TRUE(call("updates_check"));
  ASSERT_TRUE(call("updates_install"));
  for (const auto& e : sent()) EXPECT_FALSE(e.total) << e.phase;

  // The bundle still names 0.9.1, which does not matter here: the body never completes, so its
  // contents are not judged.
  server.enqueue(FakeResponse::json(200, release("0.9.2", bundle).dump()));
  server.enqueue(FakeResponse::stream({bundle.substr(0, half)}, {}, "application/gzip").then(FakeResponse::Ending::Stall));
  ASSERT_TRUE(call("updates_check"));
  auto r = call("updates_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kDownloadFailed);
  // Running into the time limit gives the reservation back like any other failed download.
  EXPECT_EQ(*manager->gate().flags(), updates::ActivityState{});
}

// Call a is held in the middle of its download while call b starts. Then a is let go and fails on
// the damaged bytes, and b has to download and install by itself.
TEST_F(UpdateInstall, SecondInstallWaitsAndThenRunsAgain) {
  start();
  const std::string bundle = new_program();
  std::promise<void> second_sent;
  // A shared_future can be copied into the callback of the response, where a plain future could
  // only be moved.
  auto second_sent_f = second_sent.get_future().share();

  server.enqueue(FakeResponse::json(200, release("0.9.1", bundle).dump()));
  // The first download arrives damaged, and only once the second call is
  // waiting.
  std::string damaged = bundle;
  damaged.back() ^= 1;
  FakeResponse first = FakeResponse::text(200, "");
  // Sends ten bytes at once and the rest when the promise is set. The wait is bounded because an
  // early return from the test still waits for `a` in its destructor, and `a` waits for this
  // piece.
  first.pieces = {{{}, damaged.substr(0, 10), nullptr},
                  {{}, damaged.substr(10), [second_sent_f] { second_sent_f.wait_for(std::chrono::seconds(10)); }}};
  server.enqueue(first);
  server.enqueue(FakeResponse::text(200, bundle));
  ASSERT_TRUE(call("updates_check"));

  auto a = std::async(std::launch::async, [&] { return call("updates_install"); });
  // Two requests are the check and the first download, so a is inside its install before b is
  // started. Without this wait either call could come first.
  ASSERT_TRUE(server.wait_for_requests(2));
  auto b = std::async(std::launch::async, [&] { return call("updates_install"); });
  // Gives b time to reach its wait. On a slow machine the count is still 2, so this does not fail
  // by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.requests().size(), 2u);  // the second has not started its download
  second_sent.set_value();

  auto ra = a.get();
  auto rb = b.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().text(), kDownloadFailed);
  ASSERT_TRUE(rb) << rb.error().text();
  // One check and two downloads make three. b does not check again: it uses the pending update
  // that the failure of a left in place.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(restarted().size(), 1u);
  // The second began with its own "downloading" 0 after the first had failed.
  auto ev = sent();
  size_t starts = 0;
  // Adds one for each opening event. Progress events do not match, because they have a byte count
  // above 0.
  for (const auto& e : ev) starts += e.phase == "downloading" && e.downloaded == 0 && !e.total;
  EXPECT_EQ(starts, 2u);
}

TEST_F(UpdateInstall, ProgramInAFolderTheUserCannotWriteIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  start();
  const std::string bundle = new_program();
  serve(release("0.9.1", bundle), bundle);
  ASSERT_TRUE(call("updates_check"));
  ::chmod(dir.c_str(), 0555);
  // Mode 0555 takes away the right to create or rename files in the folder, whatever the mode of
  // the program itself. The mode is put back before the first assertion, so that a failure cannot
  // leave behind a folder that the clean-up is unable to empty.
  auto r = call("updates_install");
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInstallFailed);
  EXPECT_EQ(read_text(exe), version_script("0.9.0"));
  EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace sonvale::testing
