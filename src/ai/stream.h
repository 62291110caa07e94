// The steps every back end shares: send one POST, test the status, cut the
// body into lines and hand them to the back end's format, watching the
// cancel signal and the caller's abandon at every wait.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/sse.h"
#include "core/http_client.h"

namespace sonvale::ai {

// Where a back end puts its events during one call. A send waits for room
// in the channel; a cancel or an abandon cuts the wait short, after which
// every later send is skipped and `interrupted()` holds. A receiver that has
// gone away is not an error: the event is dropped and the call goes on.
class Emitter {
 public:
  Emitter(EventSender& tx, std::function<bool()> interrupted)
      : tx_(tx), stop_(std::move(interrupted)) {}
  void send(StreamEvent ev);
  void delta(std::string text) { send(StreamEvent::delta(std::move(text))); }
  void done() { send(StreamEvent::done()); }
  void error(std::string text) { send(StreamEvent::error(std::move(text))); }
  bool interrupted() const { return interrupted_; }

 private:
  EventSender& tx_;
  std::function<bool()> stop_;
  bool interrupted_ = false;
};

// One back end's part of a call. The defaults give the texts that most back
// ends share: "<vendor> http: {}", "<vendor> {status}: {body}",
// "<vendor> stream: {}", and `Done` when the body ends.
class StreamFormat {
 public:
  explicit StreamFormat(std::string vendor) : vendor_(std::move(vendor)) {}
  virtual ~StreamFormat() = default;

  // The request could not be sent: the call's result.
  virtual Status send_failed(const std::string& what, Emitter& out) const;
  // A status outside 200..299 with the body read as text.
  virtual void bad_status(uint16_t status, const std::string& body, Emitter& out) const;
  // The body could not be read to its end: the call's result.
  virtual Status read_failed(const std::string& what, Emitter& out) const;
  // One complete line; true when the answer is over.
  virtual bool handle_line(std::string_view line, Emitter& out) const = 0;
  // The body ended without a line that ended the answer.
  virtual void body_ended(sse::LineBuffer& rest, Emitter& out) const;

  const std::string& vendor() const { return vendor_; }

 private:
  std::string vendor_;
};

// Runs one call: `request` is sent as is (a fresh client each time).
Status run_stream(http::Request request, const StreamFormat& format, EventSender& events,
                  const CancelReceiver& cancel, const Abandon& abandon);

// The JSON payload of a server-sent-event data line: the text after
// "data: " (or "data:"), trimmed; none for any other line.
std::optional<std::string_view> data_payload(std::string_view line);

// Reads one JSON value; none when it is not JSON, an object repeats a key or
// it is nested deeper than kMaxJsonDepth.
std::optional<Json> parse_json_strict(std::string_view text);

// The message of an error member inside a stream: its `message` when it is
// an object with a text one, the text itself when it is one, else its JSON.
std::string stream_error_message(const Json& error);

// The common JSON body header.
http::Header json_content_type();

}  // namespace sonvale::ai
