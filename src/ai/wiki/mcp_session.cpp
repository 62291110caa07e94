/*
 * Speaks JSON-RPC with a child process over its pipes, one message per line. A tool call passes
 * the allowlist, gets an id, is written as one line, and then reply lines are read until one bears
 * that id; decode_tool_text unpacks the result. Reads and writes try the pipe first and fall back
 * on wait_for, which watches the deadline and the Interrupt. Replies with a foreign id are thrown
 * away, so requests on one session must not overlap.
 */
#include "ai/wiki/mcp_session.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs_util.h"

namespace sonvale::ai::wiki_navigator {

namespace {

constexpr size_t kReadBuffer = 8192;
// A server that closes its output is usually exiting: give the exit a moment
// to land, so that the message can say how it ended.
constexpr std::chrono::milliseconds kExitGrace{100};

// Matched exactly by `call`, which refuses other names before it takes an id or writes a byte.
constexpr std::string_view kAllowedTools[] = {"wiki_domain_bundle", "wiki_stats", "wiki_find",
                                              "wiki_grep",          "wiki_read",  "wiki_tree"};

// Indent -1 keeps the message on one line, as the framing needs; line feeds inside strings are
// escaped. Invalid UTF-8 is replaced instead of making dump throw.
std::string compact(const SortedJson& v) { return v.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

}  // namespace

// ---- Interrupt ----

void Interrupt::Wake::operator()() const {
  // The counter is polled but not read back here, so it stays readable and later waits wake at
  // once too.
  uint64_t one = 1;
  (void)!::write(self->fd_.get(), &one, sizeof one);
  if (self->on_stop_) self->on_stop_();
}

Interrupt::Interrupt(const Abandon& abandon, std::stop_token shutdown, std::function<void()> on_stop)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      abandon_(abandon),
      shutdown_(std::move(shutdown)),
      on_stop_(std::move(on_stop)) {
  // Registered last: if a stop was already requested, the callback runs right here, in the
  // constructor, and uses `fd_` and `on_stop_`. With both tokens stopped, `on_stop_` runs twice.
  on_abandon_.emplace(abandon_.stop, Wake{this});
  on_shutdown_.emplace(shutdown_, Wake{this});
}

bool Interrupt::fired() const { return abandon_.due() || shutdown_.stop_requested(); }

// ---- McpSession ----

McpSession::McpSession(ChildProcess child) : child_(std::move(child)), buf_(new char[kReadBuffer]) {}

McpSession::Outcome McpSession::wait_for(short events, int fd, Clock::time_point deadline,
                                         const Interrupt& interrupt) {
  for (;;) {
    if (interrupt.fired()) return {Stop::Interrupted, {}};
    auto now = Clock::now();
    if (now >= deadline) return {Stop::Timeout, {}};
    // Sleeps until the earlier limit and lets the tests at the top of the loop name the reason:
    // with 5 s left and an abandon due in 2 s, poll gets 2000 ms and the next round returns
    // Interrupted.
    auto until = std::min(deadline, interrupt.deadline().value_or(deadline));
    // Rounded up, so 0.4 ms left becomes 1 and not 0, which would spin until the deadline. The
    // clamp below also matters: a negative timeout would make poll wait without limit.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{fd, events, 0}, {interrupt.fd(), POLLIN, 0}};
    int n = ::poll(fds, interrupt.fd() >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
    if (n < 0 && errno != EINTR) return {Stop::Fault, fs_util::errno_text(errno)};
    // Hang-up and error flags count as ready too; the read or write that follows finds out what
    // happened.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

McpSession::Outcome McpSession::write_line(const std::string& line, Clock::time_point deadline,
                                           const Interrupt& interrupt) {
  size_t off = 0;
  Outcome out;
  while (off < line.size()) {
    ssize_t n = write_to_pipe(child_.in().get(), line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      out = {Stop::Fault, "failed to write whole buffer"};
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out = wait_for(POLLOUT, child_.in().get(), deadline, interrupt);
      if (out.stop == Stop::None) continue;
    } else {
      out = {Stop::Fault, fs_util::errno_text(errno)};
    }
    break;
  }
  // If 40 of 100 bytes went out, the next message would be glued to the fragment, so the session
  // is marked. A stop before the first byte leaves the mark alone.
  if (off > 0 && off < line.size()) half_written_ = true;
  return out;
}

McpSession::Outcome McpSession::read_line(std::string& line, Clock::time_point deadline, const Interrupt& interrupt) {
  for (;;) {
    // One read may bring several lines; they are handed out one per call before the pipe is read
    // again.
    if (pos_ == len_) {
      ssize_t n = ::read(child_.out().get(), buf_.get(), kReadBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Stop::Fault, fs_util::errno_text(errno)};
        Outcome w = wait_for(POLLIN, child_.out().get(), deadline, interrupt);
        // The part already in `line_` stays, so a later call completes the same line.
        if (w.stop != Stop::None) return w;
        continue;
      }
      if (n == 0) {
        stdout_closed_ = true;
        // The closing is reported by the next call, which reads end of file again with `line_`
        // empty.
        if (!line_.empty()) {  // the last line, without its line feed
          line.swap(line_);
          line_.clear();
          return {};
        }
        std::string text = "Quillnest MCP closed stdout";
        if (auto st = child_.wait_for(kExitGrace)) text += " (" + ChildProcess::describe_status(*st) + ")";
        return {Stop::Fault, std::move(text)};
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buf_.get() + pos_;
    const size_t avail = len_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    const size_t take = nl ? static_cast<size_t>(nl - start) : avail;
    // Tested before the append, so `line_` never outgrows the limit. Nothing is consumed, so
    // further calls fail here as well.
    if (line_.size() + take > kMaxReplyLine) return {Stop::Fault, "MCP response line exceeds size limit"};
    line_.append(start, take);
    pos_ += take + (nl ? 1 : 0);
    if (nl) {
      line.swap(line_);  // both keep their room for the next long line
      line_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {};
    }
  }
}

Result<SortedJson> McpSession::request(std::string_view method, SortedJson params, uint64_t id,
                                       Interrupt& interrupt) {
  auto failed = [](const Outcome& o) -> Error {
    switch (o.stop) {
      case Stop::Timeout: return Error("Timeout esperando respuesta MCP");
      case Stop::Interrupted: return Error(std::string(kAbandoned));
      default: return Error("Error reading MCP: " + o.text);
    }
  };
  SortedJson msg = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  // One deadline covers the write and all the reads, however many lines are skipped.
  const auto deadline = Clock::now() + kRequestTimeout;
  if (!writable()) return Error("Error reading MCP: a request line was left half written");
  if (Outcome w = write_line(compact(msg) + "\n", deadline, interrupt); w.stop != Stop::None) return failed(w);

  std::string& line = reply_line_;
  for (;;) {
    // A server that talks without pause must not keep us past the deadline.
    if (interrupt.fired()) return failed({Stop::Interrupted, {}});
    if (Clock::now() >= deadline) return failed({Stop::Timeout, {}});
    if (Outcome r = read_line(line, deadline, interrupt); r.stop != Stop::None) return failed(r);
    SortedJson reply;
    try {
      reply = parse_sorted_json(line);
    } catch (const std::exception& e) {
      return Error("Error reading MCP: " + std::string(e.what()));
    }
    if (!reply.is_object()) continue;
    auto rid = reply.find("id");
    // Skips notifications and late replies: if request 7 timed out, its answer may arrive while 8
    // is awaited. An id sent as the text "8" does not match.
    if (rid == reply.end() || !rid->is_number_unsigned() || rid->get<uint64_t>() != id) continue;
    if (auto err = reply.find("error"); err != reply.end()) {
      std::string message = "error desconocido";
      if (err->is_object()) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) message = m->get<std::string>();
      }
      return Error("MCP returned an error: " + message);
    }
    auto result = reply.find("result");
    if (result == reply.end()) return Error("MCP response without result");
    return std::move(*result);
  }
}

Status McpSession::notify(std::string_view method, SortedJson params, Interrupt& interrupt) {
  // Without an id the message asks for no reply, so the work ends with the write.
  SortedJson msg = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (!writable()) return Error("a request line was left half written");
  Outcome w = write_line(compact(msg) + "\n", Clock::now() + kRequestTimeout, interrupt);
  switch (w.stop) {
    case Stop::None: return {};
    case Stop::Timeout: return Error("Timeout sending MCP notification");
    case Stop::Interrupted: return Error(std::string(kAbandoned));
    default: return Error(w.text);
  }
}

Result<SortedJson> McpSession::call(std::atomic<uint64_t>& next_id, std::string_view tool, SortedJson arguments,
                                    Interrupt& interrupt) {
  if (std::find(std::begin(kAllowedTools), std::end(kAllowedTools), tool) == std::end(kAllowedTools))
    return Error("Herramienta MCP fuera de allowlist");
  // fetch_add returns the old value, so a counter at 0 gives id 1.
  const uint64_t id = next_id.fetch_add(1) + 1;
  return request("tools/call", {{"arguments", std::move(arguments)}, {"name", tool}}, id, interrupt);
}

// A closed output counts as an exit even while the process runs, since no reply can come from it.
bool McpSession::has_exited() { return stdout_closed_ || child_.try_wait().has_value(); }

Result<SortedJson> decode_tool_text(const SortedJson& result) {
  if (!result.is_object()) return Error("MCP tool response without text content");
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean() && flag->get<bool>())
    return Error("The Quillnest tool returned an error");
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
      auto text = item.find("text");
      // The first item of type "text" decides: items of other types before it are passed over, but
      // if its own text is missing the search ends.
      if (text == item.end() || !text->is_string()) break;
      try {
        // The tool's answer is JSON held inside a string, hence this second parse.
        return parse_sorted_json(text->get_ref<const std::string&>());
      } catch (const std::exception&) {
        return Error("The Quillnest tool returned invalid JSON");
      }
    }
  }
  return Error("MCP tool response without text content");
}

}  // namespace sonvale::ai::wiki_navigator
