/*
 * Runs one navigation from linked folder to page texts. `navigate_with_progress` does the checks
 * that need no server, then waits for the run slot; `run` gets a server from `acquire`, searches,
 * chooses pages and reads them. `busy_`, guarded by `mu_`, is the slot, and whoever holds it may
 * touch `sessions_` without the mutex. An `Interrupt` joins the caller's abandon with the shutdown
 * stop and wakes both a run queued for the slot and one waiting on a server.
 */
#include "ai/wiki/wiki_navigator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "ai/wiki/wiki_matches.h"
#include "ai/wiki/wiki_queries.h"
#include "core/app_context.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace sonvale::ai::wiki_navigator {

namespace {

// What the server's process may see of ours: never service keys or the
// program's own settings.
constexpr environment::Name kPassedEnvironment[] = {"PATH",   "HOME",     "USER", "LOGNAME", "LANG",
                                                     "LC_ALL", "LC_CTYPE", "TZ",   "TMPDIR"};

constexpr int kFindLimit = 8;
constexpr int kGrepLimit = 12;
constexpr auto kShutdownWait = std::chrono::seconds(3);
constexpr int kReplyPipeSize = 1 << 20;  // the unprivileged maximum by default

uint64_t elapsed_ms(Clock::time_point since) {
  auto d = Clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "node" from PATH.
Result<fs::path> find_node() {
  // An unset PATH is searched as an empty one, and not finding node is reported with the system's
  // text for ENOENT.
  const char* path = environment::get("PATH");
  if (auto node = find_on_path(path ? path : "", "node")) return *node;
  return Error(fs_util::errno_text(ENOENT));
}

std::vector<std::string> child_environment(const fs::path& project_root) {
  std::vector<std::string> env;
  // Variables that are unset here are left out, not passed on as empty.
  for (environment::Name name : kPassedEnvironment)
    if (const char* v = environment::get(name)) env.push_back(std::string(name.text()) + "=" + v);
  env.push_back("QUILLNEST_PROJECT_DIR=" + project_root.string());
  return env;
}

// Also accepts a value that is no object, since server replies are passed in before their shape is
// known.
std::optional<std::string> text_member(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Holding the navigator: released however the run ends.
class WikiNavigatorState::RunSlot {
 public:
  // Takes no lock and sets nothing: `busy_` must already be true when a slot is made.
  explicit RunSlot(WikiNavigatorState& s) : s_(&s) {}
  // The source is emptied so that only the last holder releases. In `take_run_slot` the temporary
  // dies while `mu_` is still locked; a release there would lock the mutex a second time on the
  // same thread.
  RunSlot(RunSlot&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  RunSlot(const RunSlot&) = delete;
  ~RunSlot() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu_);
      s_->busy_ = false;
    }
    // Wakes everyone, because queued runs and `shutdown` wait on the same condition variable with
    // different conditions.
    s_->cv_.notify_all();
  }

 private:
  WikiNavigatorState* s_;
};

std::optional<WikiNavigatorState::RunSlot> WikiNavigatorState::take_run_slot(const Interrupt& interrupt) {
  std::unique_lock lk(mu_);
  // Evaluated under `mu_`. A stop has to count as ready here, or a queued run would sleep until
  // the holder finished.
  auto ready = [&] { return !busy_ || interrupt.fired(); };
  if (auto deadline = interrupt.deadline())
    cv_.wait_until(lk, *deadline, ready);
  else
    cv_.wait(lk, ready);
  // Checked even when the slot is free, so a stopped run does not take it. As a stop request is
  // never withdrawn, this also turns away every run that comes after `shutdown`.
  if (interrupt.fired()) return std::nullopt;
  busy_ = true;
  return RunSlot(*this);
}

void WikiNavigatorState::shutdown() {
  // Must come before `mu_` is locked: the stop runs the interrupts' callbacks on this thread, and
  // the callback of a navigation locks `mu_` itself. If the slot is still taken after the wait
  // below, the sessions are left to the destructor.
  shutdown_.request_stop();
  std::unique_lock lk(mu_);
  // The running navigation sees the stop at its next wait.
  if (!cv_.wait_for(lk, kShutdownWait, [&] { return !busy_; })) return;
  // Takes the slot by hand, since `take_run_slot` refuses once the stop is set. The mutex is
  // released before the servers are killed, so others are not blocked meanwhile, and because the
  // slot's destructor needs it.
  busy_ = true;
  lk.unlock();
  RunSlot slot(*this);
  sessions_.clear();
}

// Spawns the server and completes the handshake in the protocol's order: initialize, the
// initialized notification, then the tool list. The session is handed out only after all of it
// succeeded.
Result<McpSession> WikiNavigatorState::start_session(const ResolvedWiki& wiki, Interrupt& interrupt) {
  auto node = find_node();
  if (!node) return Error("Could not start Quillnest MCP with Node: " + node.error().text());
  ChildSpec spec;
  spec.program = *node;
  spec.args = {wiki.launcher.string(), "mcp/server.js"};
  spec.cwd = wiki.project_root;
  spec.env = child_environment(wiki.project_root);
  spec.in = ChildSpec::Stdio::Pipe;
  spec.out = ChildSpec::Stdio::Pipe;
  spec.err = ChildSpec::Stdio::Discard;
  auto child = launcher_.spawn(spec);
  if (!child) return Error("Could not start Quillnest MCP with Node: " + child.error().text());
  // The session talks over both pipes, so a child lacking either is refused before a session is
  // built on it.
  if (!child->in()) return Error("Could not open stdin of the Quillnest server");
  if (!child->out()) return Error("Could not open stdout of the Quillnest server");

  // A reply of a few hundred kilobytes would otherwise cross a 64 KiB pipe
  // in as many hand-overs between the two processes as it has pieces. Best
  // effort: the default size works, only slower.
  ::fcntl(child->out().get(), F_SETPIPE_SZ, kReplyPipeSize);

  // Any failure below drops the session, which kills the server.
  McpSession session(std::move(*child));
  SortedJson init_params = {
      {"capabilities", SortedJson::object()},
      {"clientInfo", {{"name", "sonvale"}, {"version", AppContext::version}}},
      {"protocolVersion", kProtocolVersion},
  };
  // Id 0 belongs to this request alone: the shared counter starts at 0 and the callers use its
  // value plus one, so the first later id is 1.
  auto init = session.request("initialize", std::move(init_params), 0, interrupt);
  if (!init) return Error("MCP initialize: " + init.error().text());
  // A missing or non-text version gives an empty optional, which also compares unequal and is
  // refused.
  if (text_member(*init, "protocolVersion") != kProtocolVersion)
    return Error("The Quillnest MCP server did not accept protocol 2024-11-05");
  if (auto st = session.notify("notifications/initialized", SortedJson::object(), interrupt); !st)
    return Error("MCP initialized notification: " + st.error().text());
  // Every later request takes a fresh id: strict peers refuse a reused one.
  auto tools = session.request("tools/list", SortedJson::object(), next_request_id_.fetch_add(1) + 1, interrupt);
  if (!tools) return Error("MCP tools/list: " + tools.error().text());
  // A tool list of an unexpected shape leaves this empty and so ends in the missing-tool error
  // below.
  std::vector<std::string> names;
  if (tools->is_object()) {
    auto list = tools->find("tools");
    if (list != tools->end() && list->is_array())
      for (const auto& t : *list)
        if (auto name = text_member(t, "name")) names.push_back(std::move(*name));
  }
  for (const char* required : {"wiki_find", "wiki_read"})
    if (std::find(names.begin(), names.end(), required) == names.end())
      return Error(std::string("The Quillnest server does not expose the required tool ") + required);
  return session;
}

// Returns the live session for the folder, starting one if needed. The caller must hold the run
// slot. The pointer refers to the map's own entry and stays valid until that entry is erased;
// changes to other entries do not move it.
Result<McpSession*> WikiNavigatorState::acquire(const ResolvedWiki& wiki, std::string_view session_key,
                                                Interrupt& interrupt) {
  const fs::path& key = wiki.linked_folder;
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    auto& entry = it->second;
    // A changed key, a half-written line or an ended process each rule out reuse. The old server
    // is then dropped before its successor starts.
    if (entry.session_key == session_key && entry.session.writable() && !entry.session.has_exited())
      return &entry.session;
    sessions_.erase(it);
  }
  // Makes room before the start, so the limit holds during the handshake too. The victim is the
  // first entry in path order, not the least recently used: with servers for /a, /b and /c, a
  // start for /d ends the one for /a.
  if (sessions_.size() >= kMaxServers) {
    for (auto other = sessions_.begin(); other != sessions_.end(); ++other)
      if (other->first != key) {
        sessions_.erase(other);
        break;
      }
  }
  // If the start fails, no entry for this folder remains, and the next run tries afresh.
  auto session = start_session(wiki, interrupt);
  if (!session) return session.error();
  auto [pos, inserted] = sessions_.insert_or_assign(key, SessionEntry{std::move(*session), std::string(session_key)});
  return &pos->second.session;
}

Result<WikiNavigation> WikiNavigatorState::navigate_with_progress(const fs::path& linked_folder,
                                                                  std::string_view session_key,
                                                                  std::string_view query, const Progress& progress,
                                                                  const Abandon& abandon) {
  // Taken before the wait for the slot, so the reported time includes queueing and a server start.
  const auto started = Clock::now();
  auto wiki = resolve_linked_wiki(linked_folder);
  if (!wiki) return wiki.error();
  auto find_queries = build_find_queries(query);
  // A text that yields no queries is a success without pages: no ownership check, no waiting and
  // no server.
  if (find_queries.empty()) return WikiNavigation{};
  // The launcher is found by walking up from a folder; only code the user
  // owns is started (git's rule for repositories owned by others).
  SONVALE_TRY(check_project_ownership(*wiki, ::geteuid()));

  // Must be built without holding `mu_`: if a stop was already requested, the callback runs inside
  // this constructor and locks it. The interrupt is declared before the slot and so outlives it.
  Interrupt interrupt(abandon, shutdown_.get_token(), [this] {
    { std::lock_guard lk(mu_); }
    // The empty locked section before this prevents a lost wake-up. A waiter that has just found
    // the condition false holds `mu_` until it sleeps, so the notification cannot fall in between.
    cv_.notify_all();
  });
  auto slot = take_run_slot(interrupt);
  if (!slot) return Error(std::string(kAbandoned));
  auto result = run(*wiki, session_key, query, find_queries, progress, interrupt);
  if (!result) return result.error();
  result->elapsed_ms = elapsed_ms(started);
  return result;
}

Result<WikiNavigation> WikiNavigatorState::run(const ResolvedWiki& wiki, std::string_view session_key,
                                               std::string_view query, const std::vector<std::string>& find_queries,
                                               const Progress& progress, Interrupt& interrupt) {
  auto acquired = acquire(wiki, session_key, interrupt);
  // An interrupted start fails with some error of its own; the caller gets the plain abandoned
  // text instead.
  if (!acquired) return interrupt.fired() ? Error(std::string(kAbandoned)) : acquired.error();
  McpSession& session = **acquired;

  // A failed call or decode discards the server; an abandoned one keeps it
  // unless it holds half a line.
  auto call_failed = [&](std::string_view tool, const Error& e) -> Error {
    // Read once, so that the fate of the server and the returned error agree even if a stop
    // arrives in between.
    const bool abandoned = interrupt.fired();
    // Erasing destroys the object `session` refers to, so callers must return straight after this.
    // The same holds for `decode_failed`.
    if (!abandoned || !session.writable()) sessions_.erase(wiki.linked_folder);
    if (abandoned) return Error(std::string(kAbandoned));
    return Error(fmt::format("{} failed: {}", tool, e.text()));
  };
  auto decode_failed = [&](const Error& e) -> Error {
    sessions_.erase(wiki.linked_folder);
    return e;
  };

  WikiNavigation nav;
  auto record = [&](std::string tool, std::string input, Clock::time_point step_started, size_t count) {
    const uint64_t ms = elapsed_ms(step_started);
    // Worked out before `tool` is moved into the step below.
    const bool read = tool == "wiki_read";
    const char* label = read ? "Page consulted" : tool == "wiki_find" ? "Searching pages" : "Searching for matches";
    nav.tool_steps.push_back({std::move(tool), std::move(input), ms, count});
    if (progress) progress(read ? "reading" : "searching", fmt::format("{}: {} results in {} ms", label, count, ms));
  };

  std::vector<FindMatch> collected;
  auto search = [&](const char* tool, const std::string& input, size_t source_index) -> Status {
    const auto step_started = Clock::now();
    const bool grep = std::string_view(tool) == "wiki_grep";
    // Both limits apply to one search, not to the run: three find queries can ask for up to 24
    // hits.
    SortedJson args = grep ? SortedJson{{"ignoreCase", true}, {"limit", kGrepLimit}, {"pattern", input}}
                           : SortedJson{{"limit", kFindLimit}, {"query", input}};
    auto reply = session.call(next_request_id_, tool, std::move(args), interrupt);
    if (!reply) return call_failed(tool, reply.error());
    auto decoded = decode_tool_text(*reply);
    if (!decoded) return decode_failed(decoded.error());
    auto matches = grep ? parse_grep_matches(*decoded, source_index) : parse_find_matches(*decoded, source_index);
    // Counts the hits before the scope filter, so a step can report more results than are later
    // considered.
    record(tool, input, step_started, matches.size());
    // Hits whose page is not inside the linked folder are dropped quietly.
    for (auto& m : matches)
      if (scoped_match_path(m.page_id, wiki)) collected.push_back(std::move(m));
    return {};
  };

  // Grep indexes continue after the find queries: with 3 queries and 2 patterns the searches are 0
  // to 2 and 3 to 4. The chooser is given the same k and total to tell them apart.
  const size_t k = find_queries.size();
  for (size_t i = 0; i < k; ++i) SONVALE_TRY(search("wiki_find", find_queries[i], i));
  const auto patterns = build_grep_patterns(query);
  for (size_t j = 0; j < patterns.size(); ++j) SONVALE_TRY(search("wiki_grep", patterns[j], k + j));

  auto chosen = choose_coverage_matches(std::move(collected), k, k + patterns.size());
  if (chosen.size() > kMaxChosenPages) chosen.resize(kMaxChosenPages);
  for (const auto& m : chosen) {
    const auto step_started = Clock::now();
    // Resolved again because the page may have vanished or moved since the search. A failure here
    // ends the run but keeps the server, which has done nothing wrong.
    auto rel = scoped_match_path(m.page_id, wiki);
    if (!rel) return rel.error();
    SortedJson args = {{"path", *rel}};
    if (m.section) args["section"] = *m.section;
    auto reply = session.call(next_request_id_, "wiki_read", std::move(args), interrupt);
    if (!reply) return call_failed("wiki_read", reply.error());
    auto page = decode_tool_text(*reply);
    if (!page) return decode_failed(page.error());
    record("wiki_read", m.title.value_or(m.page_id), step_started, 1);

    // Without a reported path, the page is the one asked for. (The hit's own
    // id may lack its ".md", which a reported path never gets added.)
    auto path = validate_scoped_wiki_path(text_member(*page, "path").value_or(*rel), wiki);
    // The reported path comes from the server, so it passes the same containment checks before it
    // is returned. A refusal fails the whole run, including pages already read.
    if (!path) return path.error();
    WikiPageEvidence ev;
    ev.path = std::move(*path);
    // What the page says about itself wins; the search hit only fills the gaps.
    ev.title = text_member(*page, "title");
    if (!ev.title) ev.title = m.title;
    ev.domain = text_member(*page, "domain");
    if (!ev.domain) ev.domain = m.domain;
    ev.section = text_member(*page, "section");
    if (!ev.section) ev.section = m.section;
    ev.snippet = m.snippet;
    // A reply without text content still yields a page, with empty content and not marked as
    // truncated.
    if (auto content = text_member(*page, "content")) {
      std::string_view cut = text::take_chars(*content, kMaxPageChars);
      // Both sizes are in bytes, which is enough to tell whether the cut removed anything: a text
      // of 12001 characters loses its last one and is marked.
      ev.truncated = cut.size() < content->size();
      ev.content = std::string(cut);
    }
    nav.pages.push_back(std::move(ev));
  }
  return nav;
}

}  // namespace sonvale::ai::wiki_navigator
