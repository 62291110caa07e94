// The wiki navigator: which pages of a linked Quillnest wiki bear on what was
// just said in the meeting.
//
// `WikiNavigatorState` is one service for the whole program. A navigation
// run resolves the Quillnest project around the linked folder, checks that
// its code belongs to the user, derives find queries and grep patterns from
// the text, asks the project's own server (started as a child process and
// kept for later runs) with `wiki_find` and `wiki_grep`, reads at most 4
// chosen pages with `wiki_read`, and returns them with a log of the tool
// calls.
//
// - One run at a time in the whole program: a run holds the navigator for its
//   whole length; other runs wait (interruptibly) for it.
// - At most 3 servers run, one per linked folder, each reused while the
//   caller's session key is unchanged and the process is alive. A failed
//   tool call discards its server.
// - The caller's `Abandon` (a cancel or its deadline) may end the run at any
//   wait: the run returns `kAbandoned` at once, a server being started is
//   killed, a cached server stays usable (late replies are skipped by id), and
//   a server left with half a request line is killed.
// - Servers are killed and reaped when replaced, evicted, at `shutdown`, and
//   with the navigator; they also die with the program (a death signal).
// - The progress callback runs on the run's thread, in order, after each
//   successful tool call; it must not call back into the navigator.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "ai/wiki/mcp_session.h"
#include "ai/wiki/wiki_paths.h"
#include "core/child_process.h"
#include "core/result.h"

namespace sonvale::ai::wiki_navigator {

inline constexpr size_t kMaxPageChars = 12000;
inline constexpr size_t kMaxServers = 3;

// One tool call of a run.
struct WikiToolStep {
  std::string tool;   // "wiki_find", "wiki_grep" or "wiki_read"
  std::string input;  // the query, the pattern, or the page's title (else its id)
  uint64_t elapsed_ms = 0;
  size_t result_count = 0;  // hits parsed (before the scope check); 1 for a read
};

// One page read.
struct WikiPageEvidence {
  std::string path;  // wiki-relative, as checked
  std::optional<std::string> title;
  std::optional<std::string> domain;
  std::optional<std::string> section;
  std::optional<std::string> snippet;
  std::string content;  // at most kMaxPageChars characters
  bool truncated = false;
};

struct WikiNavigation {
  std::vector<WikiToolStep> tool_steps;
  std::vector<WikiPageEvidence> pages;  // in reading order, at most 4
  uint64_t elapsed_ms = 0;
};

// Called with a phase ("searching", "reading") and a message.
using Progress = std::function<void(std::string_view phase, std::string_view message)>;

class WikiNavigatorState {
 public:
  WikiNavigatorState() = default;
  ~WikiNavigatorState() = default;  // kills every server
  WikiNavigatorState(const WikiNavigatorState&) = delete;
  WikiNavigatorState& operator=(const WikiNavigatorState&) = delete;

  // `session_key` is the linked folder's change key: a server started under
  // another key is replaced.
  Result<WikiNavigation> navigate_with_progress(const std::filesystem::path& linked_folder,
                                                std::string_view session_key, std::string_view query,
                                                const Progress& progress, const Abandon& interrupt = {});

  // Ends the running navigation at its next wait, refuses new ones, and kills
  // every server. Harmless when repeated.
  void shutdown();

 private:
  struct SessionEntry {
    McpSession session;
    std::string session_key;
  };
  class RunSlot;

  std::optional<RunSlot> take_run_slot(const Interrupt& interrupt);
  Result<McpSession*> acquire(const ResolvedWiki& wiki, std::string_view session_key, Interrupt& interrupt);
  Result<McpSession> start_session(const ResolvedWiki& wiki, Interrupt& interrupt);
  Result<WikiNavigation> run(const ResolvedWiki& wiki, std::string_view session_key, std::string_view query,
                             const std::vector<std::string>& find_queries, const Progress& progress,
                             Interrupt& interrupt);

  std::stop_source shutdown_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // a run holds the navigator
  std::atomic<uint64_t> next_request_id_{0};
  // Spawns the servers; declared before the sessions so that they are killed
  // before its thread ends.
  ChildLauncher launcher_;
  // Touched only by the run that holds the navigator.
  std::map<std::filesystem::path, SessionEntry> sessions_;
};

}  // namespace sonvale::ai::wiki_navigator
