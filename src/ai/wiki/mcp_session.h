// One running Quillnest server, spoken to over the Model Context Protocol
// (JSON-RPC 2.0, one compact JSON object per line on the child's standard
// input and output, protocol revision "2024-11-05").
//
// - Every message goes out with its members in byte order of their names and
//   a single line feed. Replies are matched to their request by id; lines
//   with another id (late replies of an abandoned request, log lines) are
//   skipped. A reply line may hold up to 2 MiB.
// - Every exchange is bounded by 12 seconds, and every wait is a poll that
//   also wakes for the caller's `Interrupt`. An interrupted call returns
//   `kAbandoned` and leaves the session usable, unless it stopped in the
//   middle of writing a line: a half-written line would be spliced onto the
//   next one, so such a session is never written to again (`writable`).
// - A partly read reply line stays in the session and is completed by the
//   next request.
// - Dropping the session kills the server (its process group) and reaps it.
//
// A session is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "core/child_process.h"
#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace sonvale::ai::wiki_navigator {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::chrono::seconds kRequestTimeout{12};
inline constexpr size_t kMaxReplyLine = 2 * 1024 * 1024;

// What ends a wait early: the caller's abandon (a stop request or its
// deadline) or the navigator's shutdown. A stop wakes a poll at once through
// `fd`, and runs `on_stop` (from the thread that asked for the stop).
class Interrupt {
 public:
  Interrupt(const Abandon& abandon, std::stop_token shutdown, std::function<void()> on_stop = {});
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  bool fired() const;
  std::optional<Clock::time_point> deadline() const { return abandon_.deadline; }
  int fd() const { return fd_.get(); }

 private:
  struct Wake {
    Interrupt* self;
    void operator()() const;
  };
  UniqueFd fd_;
  Abandon abandon_;
  std::stop_token shutdown_;
  std::function<void()> on_stop_;
  std::optional<std::stop_callback<Wake>> on_abandon_;
  std::optional<std::stop_callback<Wake>> on_shutdown_;
};

class McpSession {
 public:
  explicit McpSession(ChildProcess child);
  McpSession(McpSession&&) = default;
  McpSession& operator=(McpSession&&) = default;

  // The reply's "result".
  Result<SortedJson> request(std::string_view method, SortedJson params, uint64_t id, Interrupt& interrupt);
  Status notify(std::string_view method, SortedJson params, Interrupt& interrupt);
  // A `tools/call` of an allowed tool under the next id of `next_id`.
  Result<SortedJson> call(std::atomic<uint64_t>& next_id, std::string_view tool, SortedJson arguments,
                          Interrupt& interrupt);

  // The child has ended (or cannot be asked), or closed its stdout: a server
  // that can answer nothing more counts as gone even before it is reaped.
  bool has_exited();
  // False once a line was left half written.
  bool writable() const { return !half_written_; }
  pid_t pid() const { return child_.pid(); }

 private:
  enum class Stop { None, Fault, Timeout, Interrupted };
  struct Outcome {
    Stop stop = Stop::None;
    std::string text;  // of a fault
  };

  Outcome wait_for(short events, int fd, Clock::time_point deadline, const Interrupt& interrupt);
  Outcome write_line(const std::string& line, Clock::time_point deadline, const Interrupt& interrupt);
  Outcome read_line(std::string& line, Clock::time_point deadline, const Interrupt& interrupt);

  ChildProcess child_;
  std::unique_ptr<char[]> buf_;  // the 8 KiB read buffer
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string line_;        // the reply line read so far
  std::string reply_line_;  // the last whole line
  bool half_written_ = false;
  bool stdout_closed_ = false;
};

// The JSON payload of a tool's first text item.
Result<SortedJson> decode_tool_text(const SortedJson& result);

}  // namespace sonvale::ai::wiki_navigator
