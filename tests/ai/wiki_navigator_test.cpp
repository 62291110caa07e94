// Navigation runs against the fake Quillnest server, started by the real
// client as a real child process. Every run is bounded by a generous abandon
// deadline, so a broken wait fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "ai/wiki/mcp_session.h"
#include "ai/wiki/wiki_navigator.h"
#include "support/scoped_env.h"
#include "support/required.h"
#include "wiki_fixture.h"

namespace sonvale::ai::wiki_navigator {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;
using testing::process_running;
using testing::QuillnestProject;
using testing::TempHome;

// Has to stay well above the client's own twelve-second reply timeout, or the timeout test would
// see "abandoned" instead of the timeout's error.
constexpr auto kGuard = 60s;
// Gives two find queries, the whole text and the text without its first word, and one grep
// pattern, Premium2024. The step counts and line positions below depend on that.
const std::string kQuery = "hablamos del plan Premium2024 esta semana";

using EnvVar = testing::ScopedEnv;

// The outcome of one navigation with the progress messages it sent, in order of arrival.
struct Run {
  Result<WikiNavigation> result;
  std::vector<std::pair<std::string, std::string>> progress;
};

// The default deadline is built anew at each call, so every run that relies on it gets the full
// guard time. A changed key makes the navigator replace the folder's server.
Run navigate(WikiNavigatorState& nav, const fs::path& folder, std::string_view query, std::string_view key = "k1",
             const Abandon& abandon = Abandon::after(kGuard)) {
  std::vector<std::pair<std::string, std::string>> progress;
  // The callback receives views, so phase and message are copied into strings that outlast the
  // call.
  auto r = nav.navigate_with_progress(
      folder, key, query,
      [&](std::string_view phase, std::string_view message) { progress.emplace_back(phase, message); }, abandon);
  return {std::move(r), std::move(progress)};
}

// Folds success and failure into one string, so a test can compare the outcome with a single
// expected text, "ok" standing for success.
std::string text_of(const Run& run) { return run.result ? "ok" : run.result.error().text(); }

class WikiNavigator : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without node gives this
  // one message and not a row of confusing ones.
  void SetUp() override {
    ASSERT_TRUE(testing::node_on_path()) << "the wiki navigator's tests need node on PATH";
    // Paths reported by the server and in errors are compared as text, so symbolic links in the
    // temporary directory's path must be resolved first.
    root = fs::canonical(home.root());
  }

  // A project at root/<name> whose linked folder is wiki/domains.
  std::unique_ptr<QuillnestProject> project(const std::string& name) {
    auto p = std::make_unique<QuillnestProject>(root / name);
    p->page("domains/sales/premium.md", "# Plan Premium\n\nEl plan Premium2024 cuesta 40 euros al mes.\n");
    p->page("domains/ops/almacen.md", "# Almacén\n\nInventario de almacenes.\n");
    // This page also mentions Premium2024 but lies outside the linked folder. The searches
    // therefore count two hits while one page may be read.
    p->page("other/outside.md", "# Fuera\n\nEl plan Premium2024 también aparece aquí.\n");
    return p;
  }
  static fs::path linked(const QuillnestProject& p) { return p.wiki() / "domains"; }

  TempHome home;
  fs::path root;
};

TEST_F(WikiNavigator, ARunSearchesReadsAndReportsEachStep) {
  // These are set in the test's own process so that a leak would show: the token, the node
  // options, the API key and HF_HOME must not reach the server, while LANG must.
  EnvVar secret("SONVALE_DEVICE_TOKEN", "device-secret");
  EnvVar node_opts("NODE_OPTIONS", "--max-old-space-size=64");
  EnvVar key("OPENAI_API_KEY", "sk-test");
  EnvVar hf("HF_HOME", "/nowhere");
  EnvVar lang("LANG", "C.UTF-8");
  auto p = project("p");
  WikiNavigatorState nav;

  auto run = navigate(nav, linked(*p), kQuery);
  ASSERT_TRUE(run.result.has_value()) << text_of(run);
  const auto& r = *run.result;

  // Two find queries, one grep pattern, one page: the hit outside the linked
  // folder is counted but never read.
  ASSERT_EQ(r.tool_steps.size(), 4u);
  // The read step is labelled with the page's title, not with the path that was sent.
  const std::pair<std::string, std::string> steps[] = {{"wiki_find", kQuery},
                                                       {"wiki_find", "del plan Premium2024 esta semana"},
                                                       {"wiki_grep", "Premium2024"},
                                                       {"wiki_read", "Plan Premium"}};
  const size_t counts[] = {2, 2, 2, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.tool_steps[i].tool, steps[i].first);
    EXPECT_EQ(r.tool_steps[i].input, steps[i].second);
    EXPECT_EQ(r.tool_steps[i].result_count, counts[i]) << i;
  }
  ASSERT_EQ(run.progress.size(), 4u);
  // The durations differ from run to run, so the messages are matched as patterns.
  const std::pair<const char*, const char*> progress[] = {{"searching", "Searching pages: 2 results in \\d+ ms"},
                                                          {"searching", "Searching pages: 2 results in \\d+ ms"},
                                                          {"searching", "Searching for matches: 2 results in \\d+ ms"},
                                                          {"reading", "Page consulted: 1 results in \\d+ ms"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run.progress[i].first, progress[i].first);
    EXPECT_TRUE(std::regex_match(run.progress[i].second, std::regex(progress[i].second))) << run.progress[i].second;
  }
  ASSERT_EQ(r.pages.size(), 1u);
  const auto& page = r.pages[0];
  // The path is relative to wiki/ and not to the linked folder, hence the leading domains/.
  EXPECT_EQ(page.path, "domains/sales/premium.md");
  EXPECT_EQ(page.title, "Plan Premium");
  EXPECT_EQ(page.domain, "domains");
  EXPECT_FALSE(page.section.has_value());
  EXPECT_TRUE(page.snippet.has_value());
  EXPECT_EQ(page.content, "# Plan Premium\n\nEl plan Premium2024 cuesta 40 euros al mes.\n");
  EXPECT_FALSE(page.truncated);

  // The wire: compact lines, members in byte order, no id used twice.
  auto lines = p->received();
  // Three lines of handshake, then two finds, one grep and one read.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string(R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)") +
                          R"("clientInfo":{"name":"sonvale","version":")" + SONVALE_VERSION +
                          R"("},"protocolVersion":"2024-11-05"}})");
  // A notification carries no id and uses none up: the request before it has id 0 and the one
  // after it id 1. From there on a line's index is its id plus one, as with id 2 in lines[3].
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"limit":8,"query":")" +
                          kQuery + R"("},"name":"wiki_find"}})");
  EXPECT_EQ(lines[5], R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                      R"({"ignoreCase":true,"limit":12,"pattern":"Premium2024"},"name":"wiki_grep"}})");
  EXPECT_EQ(lines[6], R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                      R"({"path":"domains/sales/premium.md"},"name":"wiki_read"}})");

  // The server sees the project and a minimal environment.
  auto start = p->start();
  // The script's second argument is relative, so it depends on the working directory being the
  // project root, checked next.
  EXPECT_EQ(start["argv"], SortedJson::array({p->launcher().string(), "mcp/server.js"}));
  EXPECT_EQ(start["cwd"], p->root().string());
  const auto& env = start["env"];
  EXPECT_EQ(env["QUILLNEST_PROJECT_DIR"], p->root().string());
  EXPECT_EQ(env["HOME"], home.home().string());
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_TRUE(env.contains("PATH"));
  // Goes through all the names the server saw, so a variable that nobody thought of here fails the
  // test too.
  for (const auto& [name, value] : env.items()) {
    static const std::set<std::string> allowed = {"PATH", "HOME",     "USER", "LOGNAME", "LANG",
                                                  "LC_ALL", "LC_CTYPE", "TZ",   "TMPDIR",  "QUILLNEST_PROJECT_DIR"};
    EXPECT_TRUE(allowed.count(name)) << name << " reached the server";
  }

  // The next run reuses the server: no new start, no new handshake.
  auto again = navigate(nav, linked(*p), kQuery);
  ASSERT_TRUE(again.result.has_value()) << text_of(again);
  EXPECT_EQ(p->pids().size(), 1u);
  lines = p->received();
  // Seven lines from the first run plus four tool calls. The ids go on from 5 to 6, because the
  // session is still the same one.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[7].find(R"("id":6,)"), std::string::npos) << lines[7];
}

TEST_F(WikiNavigator, NothingIsStartedWithoutAQueryAProjectOrTrustedCode) {
  auto p = project("p");
  WikiNavigatorState nav;

  // A query of white space is not an error: it succeeds with an empty result before any server is
  // needed.
  auto empty = navigate(nav, linked(*p), " \n\t ");
  ASSERT_TRUE(empty.result.has_value()) << text_of(empty);
  EXPECT_TRUE(empty.result->tool_steps.empty());
  EXPECT_TRUE(empty.result->pages.empty());
  EXPECT_EQ(empty.result->elapsed_ms, 0u);

  fs::create_directories(root / "plain");
  EXPECT_EQ(text_of(navigate(nav, root / "plain", kQuery)), "No Quillnest project with .quillnest.json and wiki/ was found");

  // The check reaches down to the server script: write permission for others on that one file is
  // enough to refuse the project, and the error names the file.
  fs::permissions(p->root() / "mcp" / "server.js", fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(text_of(navigate(nav, linked(*p), kQuery)),
            "The Quillnest project is not owned by you or is writable by others: " +
                (p->root() / "mcp" / "server.js").string());
  // The fake logs its pid when it starts, so an empty list shows that neither the empty query nor
  // the refusals got as far as a process.
  EXPECT_TRUE(p->pids().empty());

  // A PATH without node (a relative entry is never searched).
  fs::permissions(p->root() / "mcp" / "server.js", fs::perms::others_write, fs::perm_options::remove);
  {
    // The entries are a missing directory, a relative one and an absolute one without node. The
    // block limits the change of PATH to this one run.
    EnvVar path("PATH", ("/nonexistent:.:" + root.string()).c_str());
    EXPECT_EQ(text_of(navigate(nav, linked(*p), kQuery)), "Could not start Quillnest MCP with Node: No such file or directory");
  }
  EXPECT_TRUE(p->pids().empty());
}

TEST_F(WikiNavigator, ServersAreReusedReplacedAndEvicted) {
  std::vector<std::unique_ptr<QuillnestProject>> ps;
  for (const char* name : {"a", "b", "c", "d"}) ps.push_back(project(name));
  auto nav = std::make_unique<WikiNavigatorState>();
  auto& a = *ps[0];

  ASSERT_EQ(text_of(navigate(*nav, linked(a), kQuery, "rev1")), "ok");
  // The log grows by one pid per start, so its last entry is the current server.
  const pid_t first = a.pids().back();
  // A changed key restarts the server.
  ASSERT_EQ(text_of(navigate(*nav, linked(a), kQuery, "rev2")), "ok");
  ASSERT_EQ(a.pids().size(), 2u);
  // process_gone() is false for a zombie, so the old server must have been reaped, not just
  // signalled, by the time the run returns.
  EXPECT_TRUE(process_gone(first));
  const pid_t second = a.pids().back();
  EXPECT_TRUE(process_running(second));

  // A server that died between runs is replaced.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  // kill() returns before the process has ended. Without this wait the next run could still find
  // the server alive and try to use it.
  testing::wait_until_ended(second);
  ASSERT_EQ(text_of(navigate(*nav, linked(a), kQuery, "rev2")), "ok");
  ASSERT_EQ(a.pids().size(), 3u);
  // The navigator is the parent, so the dead server stays a zombie until the navigator reaps it.
  EXPECT_TRUE(process_gone(second));

  // A 4th folder evicts one of the other three.
  for (size_t i = 1; i < 4; ++i) ASSERT_EQ(text_of(navigate(*nav, linked(*ps[i]), kQuery, "rev1")), "ok");
  int running = 0;
  // Looks at the latest server of each of the four projects.
  for (const auto& p : ps) running += process_running(p->pids().back()) ? 1 : 0;
  // Which of the older three is evicted is left open; the newest must be running, as the next
  // check shows.
  EXPECT_EQ(running, 3);
  EXPECT_TRUE(process_running(ps[3]->pids().back()));

  // Shutdown kills every server and refuses later runs.
  nav->shutdown();
  // Covers the whole log, including the servers replaced or killed earlier in the test.
  for (const auto& p : ps)
    for (pid_t pid : p->pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  // The run's own deadline is far away, so "abandoned" here comes from the shutdown alone.
  EXPECT_EQ(text_of(navigate(*nav, linked(a), kQuery)), "abandoned");
  // Destroying a navigator that was already shut down must work as well.
  nav.reset();
}

TEST_F(WikiNavigator, HandshakeFailuresLeaveNoServer) {
  struct Case {
    SortedJson control;
    std::string error;  // "ok", the whole text, or its start followed by "..."
  };
  // wiki_find is checked before wiki_read, so a tool list of the wrong type, which counts as
  // empty, is reported as a missing wiki_find.
  const Case cases[] = {
      {{{"protocol", "2025-06-18"}}, "The Quillnest MCP server did not accept protocol 2024-11-05"},
      {{{"protocol", nullptr}}, "The Quillnest MCP server did not accept protocol 2024-11-05"},
      {{{"tools", {"wiki_read", "wiki_grep"}}}, "The Quillnest server does not expose the required tool wiki_find"},
      {{{"tools", {"wiki_find"}}}, "The Quillnest server does not expose the required tool wiki_read"},
      {{{"tools", "all of them"}}, "The Quillnest server does not expose the required tool wiki_find"},
      {{{"error", {{"initialize", {{"message", "no thanks"}}}}}}, "MCP initialize: MCP returned an error: no thanks"},
      {{{"before", {{"initialize", "non-json"}}}}, "MCP initialize: Error reading MCP: [json.exception.parse_error..."},
      {{{"exit_on", {{"tools/list", 3}}}}, "MCP tools/list: Error reading MCP: Quillnest MCP closed stdout (exit status: 3)"},
      // wiki_grep is not required.
      {{{"tools", {"wiki_find", "wiki_read"}}}, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own project and navigator, since a cached server would skip the handshake
    // under test. The control file is written before the run because the handshake is the first
    // thing it affects.
    auto p = project("h" + std::to_string(n++));
    p->control(c.control);
    WikiNavigatorState nav;
    std::string got = text_of(navigate(nav, linked(*p), kQuery));
    // A text ending in three dots is compared as a prefix, because the rest of a parse error's
    // wording belongs to the JSON library. The size check keeps substr() from being given a
    // wrapped length.
    if (c.error.size() > 3 && c.error.ends_with("..."))
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    else
      EXPECT_EQ(got, c.error) << c.control.dump();
    // One start shows that the failure came from the handshake itself and that the run did not try
    // a second server.
    ASSERT_EQ(p->pids().size(), 1u);
    // After a success the server stays cached and is expected to be alive, so it is not checked
    // here.
    if (c.error != "ok") {
      EXPECT_TRUE(process_gone(p->pids()[0])) << c.control.dump();
    }
  }
}

TEST_F(WikiNavigator, ReplyLinesAndToolResults) {
  struct Case {
    SortedJson control;
    std::string error;  // as above
    bool discarded;     // the next run starts another server
  };
  // The limit is inclusive: a reply line of exactly kMaxReplyLine bytes passes, and one byte more
  // gives this error.
  const std::string big = "wiki_find failed: Error reading MCP: MCP response line exceeds size limit";
  // Replies with a foreign id and notifications are skipped and the wait goes on. An error from a
  // tool costs the server its place even though it could still answer, so the next run begins with
  // a new one. An error without a message gets the fixed text "error desconocido".
  const Case cases[] = {
      {{{"before", {{"wiki_find", "foreign-id"}}}}, "ok", false},
      {{{"before", {{"wiki_find", "notification"}}}}, "ok", false},
      {{{"crlf", true}}, "ok", false},
      {{{"line_bytes", {{"wiki_find", kMaxReplyLine}}}}, "ok", false},
      {{{"line_bytes", {{"wiki_find", kMaxReplyLine + 1}}}}, big, true},
      {{{"before", {{"wiki_find", "non-json"}}}}, "wiki_find failed: Error reading MCP: [json.exception.parse_error...", true},
      {{{"error", {{"wiki_grep", nullptr}}}}, "wiki_grep failed: MCP returned an error: error desconocido", true},
      {{{"error", {{"wiki_grep", {{"message", "grep broke"}}}}}}, "wiki_grep failed: MCP returned an error: grep broke", true},
      {{{"raw", {{"wiki_find", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "{}"}}}}}}}}},
       "The Quillnest tool returned an error", true},
      {{{"raw", {{"wiki_find", {{"content", {{{"type", "text"}, {"text", "Sorry, I found nothing"}}}}}}}}},
       "The Quillnest tool returned invalid JSON", true},
      {{{"raw", {{"wiki_find", {{"content", {{{"type", "image"}}}}}}}}}, "MCP tool response without text content", true},
      // The last line without its line feed still counts; the server is gone after it.
      {{{"no_newline_exit", "wiki_read"}}, "ok", true},
      {{{"exit_on", {{"wiki_grep", 3}}}}, "wiki_grep failed: Error reading MCP: Quillnest MCP closed stdout (exit status: 3)",
       true},
  };
  // One project and one navigator serve all cases, so that a case meets a server that is already
  // running and past its handshake.
  auto p = project("p");
  WikiNavigatorState nav;
  ASSERT_EQ(text_of(navigate(nav, linked(*p), kQuery)), "ok");
  for (const auto& c : cases) {
    const size_t started = p->pids().size();
    const pid_t server = p->pids().back();
    p->control(c.control);
    std::string got = text_of(navigate(nav, linked(*p), kQuery));
    if (c.error.ends_with("..."))
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    else
      EXPECT_EQ(got, c.error) << c.control.dump();
    // The failing run starts no replacement itself; that is left to the next run.
    EXPECT_EQ(p->pids().size(), started) << c.control.dump();
    // In the no_newline_exit case the run succeeds and the server ends by itself, so it may not
    // have been reaped yet; the start count below covers that case.
    if (c.discarded && c.error != "ok") {
      EXPECT_TRUE(process_gone(server)) << c.control.dump();
    }

    // An empty control object brings back the fake's normal behaviour. The run after it shows
    // whether the old server was kept or a new one started.
    p->control(SortedJson::object());
    ASSERT_EQ(text_of(navigate(nav, linked(*p), kQuery)), "ok") << c.control.dump();
    EXPECT_EQ(p->pids().size(), started + (c.discarded ? 1 : 0)) << c.control.dump();
  }
}

TEST_F(WikiNavigator, PagesTakeWhatTheReadReplyGivesAndTheHitsTheRest) {
  auto p = project("p");
  WikiNavigatorState nav;
  // The second hit has the higher score but lies outside the linked folder, so a choice made by
  // score alone would read the wrong page. The ids have no .md ending.
  const SortedJson find = {{"matches",
                            {{{"id", "domains/sales/premium"},
                              {"title", "From find"},
                              {"domain", "sales"},
                              {"section", "Precios"},
                              {"snippet", "a snippet"},
                              {"score", 1}},
                             {{"id", "other/outside"}, {"score", 2}}}}};
  // Replaces the payloads of all three tools. Grep finds nothing, so the pages depend on the find
  // hits and on the given read reply.
  auto with_read = [&](SortedJson read) {
    p->control({{"payload", {{"wiki_find", find}, {"wiki_grep", {{"matches", SortedJson::array()}}}, {"wiki_read", read}}}});
    return navigate(nav, linked(*p), kQuery);
  };

  // The title and section have the wrong type and the content is missing: the first two fall back
  // to the hit's values and the content becomes empty.
  auto run = with_read({{"path", "domains/sales/premium.md"}, {"title", 5}, {"section", 7}});
  ASSERT_TRUE(run.result.has_value()) << text_of(run);
  ASSERT_EQ(run.result->pages.size(), 1u);  // the hit outside the linked folder is not read
  const auto& page = run.result->pages[0];
  EXPECT_EQ(page.title, "From find");
  EXPECT_EQ(page.domain, "sales");
  EXPECT_EQ(page.section, "Precios");
  EXPECT_EQ(page.snippet, "a snippet");
  EXPECT_EQ(page.content, "");
  EXPECT_FALSE(page.truncated);
  // The count is taken before the hits are limited to the linked folder.
  EXPECT_EQ(run.result->tool_steps[0].result_count, 2u);
  // The .md ending was added to the hit's id, and the hit's section goes along with the path.
  EXPECT_NE(p->received().back().find(R"({"path":"domains/sales/premium.md","section":"Precios"})"), std::string::npos);

  // The content is cut at 12,000 characters, never inside one.
  std::string exact;
  // é takes two bytes in UTF-8, so this text is 24,000 bytes long. A limit counted in bytes would
  // cut it at half its length.
  for (size_t i = 0; i < kMaxPageChars; ++i) exact += "é";
  run = with_read({{"content", exact}});
  ASSERT_TRUE(run.result.has_value()) << text_of(run);
  EXPECT_EQ(run.result->pages[0].content, exact);
  EXPECT_FALSE(run.result->pages[0].truncated);
  EXPECT_EQ(run.result->pages[0].path, "domains/sales/premium.md");  // from the hit
  // One character over the limit: the text is cut back to the same 12,000 characters and marked as
  // truncated.
  run = with_read({{"content", exact + "ü"}});
  ASSERT_TRUE(run.result.has_value()) << text_of(run);
  EXPECT_EQ(run.result->pages[0].content, exact);
  EXPECT_TRUE(run.result->pages[0].truncated);

  // A reported path outside the linked folder fails the run; the server stays.
  const size_t started = p->pids().size();
  // The two errors mark two borders: other/outside.md is inside wiki/ but not in wiki/domains,
  // while the second path climbs out of wiki/ altogether.
  EXPECT_EQ(text_of(with_read({{"path", "other/outside.md"}})), "Quillnest returned a path outside the linked folder");
  EXPECT_EQ(text_of(with_read({{"path", "../../etc/passwd"}})), "Quillnest returned a path outside wiki/");
  EXPECT_EQ(text_of(with_read({{"content", "x"}})), "ok");
  EXPECT_EQ(p->pids().size(), started);
}

TEST_F(WikiNavigator, AServerThatPausesItsReadingStillGetsWholeLines) {
  std::string huge;
  // 150,000 times 8 bytes is 1.2 million bytes, far more than a pipe holds by default. The write
  // has to stop while the server pauses and carry on where it left off.
  for (int i = 0; i < 150000; ++i) huge += "palabra ";
  auto p = project("p");
  p->control({{"pause_reading_ms", 500}});
  WikiNavigatorState nav;
  auto run = navigate(nav, linked(*p), huge);
  ASSERT_TRUE(run.result.has_value()) << text_of(run);
  EXPECT_EQ(run.result->tool_steps.size(), 2u);  // the two windows are the same words
  // The query is sent without its trailing space, hence size() - 1.
  const std::string first_find = R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                                 R"({"limit":8,"query":")" +
                                 huge.substr(0, huge.size() - 1) + R"("},"name":"wiki_find"}})";
  // Index 3 follows the three handshake lines. A plain truth check keeps a failure from printing
  // two texts of over a megabyte.
  EXPECT_TRUE(p->received()[3] == first_find);  // whole, not spliced
}

TEST_F(WikiNavigator, AServerThatNeverAnswersTimesOutAfterTwelveSeconds) {
  auto p = project("p");
  // The handshake still works; the server goes silent at the first find.
  p->control({{"hang", {"wiki_find"}}});
  WikiNavigatorState nav;
  // Differs from "abandoned": here the client's own limit ran out, long before the guard's 60
  // seconds.
  EXPECT_EQ(text_of(navigate(nav, linked(*p), kQuery)), "wiki_find failed: Timeout esperando respuesta MCP");
  // A timeout costs the server its place, unlike an abandoned wait for a reply, after which the
  // next test finds it still running.
  EXPECT_TRUE(process_gone(p->pids().back()));
}

// Abandoning a run at each of its waits: the run ends at once, the navigator
// is free for the next run, a cached server stays usable, and a server being
// started or left with half a line is killed and reaped.
TEST_F(WikiNavigator, ARunCanBeAbandonedAtEveryWait) {
  struct Case {
    const char* name;
    SortedJson control;
    std::chrono::milliseconds after;  // when the run is abandoned
    bool fresh_server;                // the run starts its server
    bool killed;                      // that server is gone afterwards
  };
  // In the reply cases the run is abandoned after 300 ms, well inside the 1500 ms delay. The cases
  // that start a server wait longer, because node has to start within that time too.
  const Case cases[] = {
      {"handshake", {{"delay_ms", {{"initialize", 5000}}}}, 1500ms, true, true},
      {"find reply", {{"delay_ms", {{"wiki_find", 1500}}}}, 300ms, false, false},
      {"grep reply", {{"delay_ms", {{"wiki_grep", 1500}}}}, 300ms, false, false},
      {"read reply", {{"delay_ms", {{"wiki_read", 1500}}}}, 300ms, false, false},
      // The server stops reading after the handshake; the first find request
      // is far larger than a pipe holds, so the run stops inside its write.
      {"mid-write", {{"pause_reading_ms", -1}}, 2000ms, true, true},
  };
  std::string huge;
  for (int i = 0; i < 150000; ++i) huge += "palabra ";
  auto p = project("p");
  // Held by pointer so that it can be destroyed before the last check on the processes.
  auto nav = std::make_unique<WikiNavigatorState>();
  int key = 0;
  // Puts a server in the cache for the cases that do not start their own.
  ASSERT_EQ(text_of(navigate(*nav, linked(*p), kQuery, std::to_string(key))), "ok");
  for (const auto& c : cases) {
    const bool mid_write = std::string_view(c.name) == "mid-write";
    p->control(c.control);
    if (c.fresh_server) ++key;  // a changed key starts another server
    const size_t before = p->pids().size();
    // Runs the case twice, ended once by its deadline and once by a stop request. In the second
    // pass the deadline is the distant guard, so nothing but the stop token can end the run in
    // time.
    for (bool by_cancel : {false, true}) {
      std::stop_source stop;
      Abandon abandon = by_cancel ? Abandon::after(kGuard, stop.get_token()) : Abandon::after(c.after);
      std::thread canceller;
      if (by_cancel) canceller = std::thread([&] {
          std::this_thread::sleep_for(c.after);
          stop.request_stop();
        });
      auto run = navigate(*nav, linked(*p), mid_write ? huge : kQuery, std::to_string(key), abandon);
      // The thread uses stop and c by reference, and destroying a thread that is still joinable
      // ends the program, so it is joined before this pass is over.
      if (canceller.joinable()) canceller.join();
      const std::string how = std::string(c.name) + (by_cancel ? " (cancel)" : " (deadline)");
      EXPECT_EQ(text_of(run), "abandoned") << how;
      const pid_t server = p->pids().back();
      // With a fresh server the deadline pass makes one start. Its server is killed, so the cancel
      // pass makes a second under the same key. A cached server adds none.
      EXPECT_EQ(p->pids().size(), before + (c.fresh_server ? (by_cancel ? 2 : 1) : 0)) << how;
      // Checked as soon as the run has returned, so a server that is to go must have been killed
      // and reaped by the run itself.
      EXPECT_EQ(c.killed ? process_gone(server) : process_running(server), true) << how;
      if (mid_write) {
        // The fake's last whole line is still from the handshake: the find request did not get
        // through in full. A session left with half a line cannot be used again, which is why this
        // server is killed.
        EXPECT_NE(p->received().back().find("tools/list"), std::string::npos) << how;
      }
    }
    // The navigator is free and the next run works.
    p->control(SortedJson::object());
    // Taken after both passes, so it counts just the starts of the recovery run. A server that was
    // kept may still send its late reply to the abandoned request, and this run has to get past
    // it.
    const size_t now = p->pids().size();
    ASSERT_EQ(text_of(navigate(*nav, linked(*p), kQuery, std::to_string(key))), "ok") << c.name;
    EXPECT_EQ(p->pids().size(), now + (c.killed ? 1 : 0)) << c.name;
  }

  // Waiting for another run's turn can be abandoned too.
  p->control({{"delay_ms", {{"wiki_find", 1500}}}});
  // Earlier runs have already logged find requests, so the loop below must look for a line beyond
  // these.
  const size_t seen = p->received().size();
  auto first = std::async(std::launch::async,
                          [&] { return text_of(navigate(*nav, linked(*p), kQuery, std::to_string(key))); });
  // Once the server has received the find request, the first run surely holds the navigator. Its
  // reply is 1500 ms away, so the second run's 200 ms end while it waits for its turn.
  for (;;) {
    auto lines = p->received();
    if (lines.size() > seen && lines.back().find("wiki_find") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text_of(navigate(*nav, linked(*p), kQuery, std::to_string(key), Abandon::after(200ms))), "abandoned");
  // Abandoning the waiting run must not disturb the one that holds the turn.
  EXPECT_EQ(first.get(), "ok");

  // No server outlives the navigator, and none is left unreaped.
  nav.reset();
  // Goes through all servers of this test, the abandoned ones as well as the last cached one.
  for (pid_t pid : p->pids()) EXPECT_TRUE(process_gone(pid)) << pid;
}

// A session over `spec` started by `launcher` (which must outlive it), with
// stdin and stdout piped.
Result<McpSession> start_direct(ChildLauncher& launcher, ChildSpec spec) {
  // The session talks over these two pipes. The spec is taken by value, so the caller's copy stays
  // as it was.
  spec.in = spec.out = ChildSpec::Stdio::Pipe;
  spec.err = ChildSpec::Stdio::Discard;
  auto child = launcher.spawn(spec);
  // A failed start is handed back as an error, so the calling test can report its text.
  if (!child) return child.error();
  return McpSession(std::move(*child));
}

TEST(McpSessionDirect, ToolsOutsideTheAllowListAreRefusedWithoutUsingAnId) {
  ASSERT_TRUE(testing::node_on_path()) << "the wiki navigator's tests need node on PATH";
  TempHome home;
  QuillnestProject p(fs::canonical(home.root()) / "p");
  p.page("a.md", "# A\n\nplan\n");
  ChildLauncher launcher;
  ChildSpec spec;
  // env looks node up in the PATH given in spec.env below, so the test needs no fixed place for
  // node.
  spec.program = "/usr/bin/env";
  spec.args = {"node", p.launcher().string(), "mcp/server.js"};
  spec.cwd = p.root();
  // Building a string from a null pointer is undefined; node_on_path() above has already shown
  // that PATH is set.
  spec.env = {"PATH=" + std::string(std::getenv("PATH")), "QUILLNEST_PROJECT_DIR=" + p.root().string()};
  auto started = start_direct(launcher, spec);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  McpSession& session = *started;
  Interrupt interrupt(Abandon::after(kGuard), {});
  // Takes id 0 by hand, so the first id given out by call() must be a different one.
  ASSERT_TRUE(session.request("initialize", SortedJson::object(), 0, interrupt).has_value());

  std::atomic<uint64_t> next{0};
  // The refusal comes before the counter moves: it stays at 0, and the accepted call after it is
  // sent with id 1.
  auto refused = session.call(next, "shell_exec", {{"cmd", "true"}}, interrupt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Herramienta MCP fuera de allowlist");
  EXPECT_EQ(next.load(), 0u);
  auto found = session.call(next, "wiki_find", {{"query", "plan"}}, interrupt);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(decode_tool_text(*found).value()["matches"][0]["id"], "a");
  EXPECT_NE(p.received().back().find(R"({"id":1,)"), std::string::npos);
  // Guards against the opposite mistake: a server that has answered and is still open must not
  // count as gone.
  EXPECT_FALSE(session.has_exited());
}

// A server that closes its stdout after its last reply can answer nothing
// more, even while its process has not yet ended: it must not be reused.
TEST(McpSessionDirect, AServerThatClosedItsStdoutCountsAsGone) {
  ChildLauncher launcher;
  ChildSpec spec;
  spec.program = "/bin/sh";
  // The shell reads the request, writes a reply without a line feed and closes its stdout. The
  // sleep inherits the closed stdout, so nothing holds the pipe open while the process lives on.
  spec.args = {"-c", R"(read line; printf '{"id":0,"jsonrpc":"2.0","result":{}}'; exec >&-; sleep 30)"};
  auto started = start_direct(launcher, spec);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  McpSession& session = *started;
  Interrupt interrupt(Abandon::after(kGuard), {});
  // The end of the stream completes the reply in place of the missing line feed.
  ASSERT_TRUE(session.request("initialize", SortedJson::object(), 0, interrupt).has_value());
  // Together these two lines show that has_exited() does not go by the process alone: it is true
  // while the process still runs, because the stdout is closed.
  EXPECT_TRUE(process_running(session.pid()));
  EXPECT_TRUE(session.has_exited());
}

TEST(McpSessionDirect, DecodesTheFirstTextItem) {
  struct Case {
    const char* result;
    const char* out;  // the payload's dump, or the error
  };
  // Items of other types before the first text are skipped, and the text may hold any JSON value,
  // such as an empty array. The text must be JSON to its end, so trailing words make it invalid,
  // and a content that is an object instead of an array counts as having no text.
  const Case cases[] = {
      {R"({"content":[{"type":"image"},{"type":"text","text":"{\"a\":1}"}]})", R"({"a":1})"},
      {R"({"isError":false,"content":[{"type":"text","text":"[]"}]})", "[]"},
      {R"({"isError":true})", "The Quillnest tool returned an error"},
      {R"({"content":[{"type":"text","text":"{\"a\":1} trailing"}]})", "The Quillnest tool returned invalid JSON"},
      // The first text item decides, even without a text.
      {R"({"content":[{"type":"text"},{"type":"text","text":"{}"}]})", "MCP tool response without text content"},
      {R"({"content":{"type":"text","text":"{}"}})", "MCP tool response without text content"},
      {R"({})", "MCP tool response without text content"},
  };
  for (const auto& c : cases) {
    auto r = decode_tool_text(SortedJson::parse(c.result));
    // Folds the payload and the error into one string, so successes and failures share one table.
    EXPECT_EQ(r ? r->dump() : r.error().text(), c.out) << c.result;
  }
}

}  // namespace
}  // namespace sonvale::ai::wiki_navigator
