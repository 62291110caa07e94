/*
 * Drives one streamed call from request to last event. run_stream starts the transfer, sends a
 * refused status to the format, and otherwise passes each chunk through the line buffer and each
 * line to the format, which answers through the Emitter. Transfer and Emitter share one
 * interruption test, and both kinds of early stop end in the same place, `stopped`.
 */
#include "ai/stream.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/text_util.h"

namespace sonvale::ai {

void Emitter::send(StreamEvent ev) {
  if (interrupted_) return;
  if (tx_.send_unless(std::move(ev), stop_) == SendResult::Interrupted) interrupted_ = true;
}

Status StreamFormat::send_failed(const std::string& what, Emitter&) const {
  return Error(fmt::format("{} http: {}", vendor_, what));
}

void StreamFormat::bad_status(uint16_t status, const std::string& body, Emitter& out) const {
  out.error(fmt::format("{} {}: {}", vendor_, http::status_text(status), body));
}

Status StreamFormat::read_failed(const std::string& what, Emitter&) const {
  return Error(fmt::format("{} stream: {}", vendor_, what));
}

void StreamFormat::body_ended(sse::LineBuffer&, Emitter& out) const { out.done(); }

namespace {

bool is_2xx(uint16_t s) { return s >= 200 && s <= 299; }

}  // namespace

Status run_stream(http::Request request, const StreamFormat& format, EventSender& events,
                  const CancelReceiver& cancel, const Abandon& abandon) {
  // Captured by reference and given to both the Emitter and the transfer, so neither may outlive
  // this call.
  auto interrupted = [&] { return abandon.due() || cancel.fired(); };
  Emitter out(events, interrupted);

  // A cancel sends its event (waiting for room unless the caller abandons);
  // an abandon ends the call without a word.
  auto stopped = [&]() -> Status {
    // Tested first: when a cancel and an abandon coincide, the call stays silent.
    if (abandon.due()) return Error(std::string(kAbandoned));
    // Sent past the Emitter, whose stop test already holds after a cancel and would cut the wait
    // for room short. The result is a success because the event carries the news.
    events.send_unless(StreamEvent::error("cancelled"), [&] { return abandon.due(); });
    return {};
  };
  // The call ends after the events of a step, unless a send was cut short.
  auto finish = [&](Status st) -> Status {
    if (out.interrupted()) return stopped();
    return st;
  };

  http::Transfer t(std::move(request), interrupted);
  if (!t.start()) {
    const auto& f = *t.failure();
    if (f.kind == http::Failure::Kind::Interrupted) return stopped();
    return finish(format.send_failed(f.message, out));
  }

  if (!is_2xx(t.status())) {
    std::string body;
    if (!t.read_to_end(body)) {
      if (t.failure()->kind == http::Failure::Kind::Interrupted) return stopped();
      // A partly read body is discarded, but the status is still reported.
      body.clear();
    }
    format.bad_status(t.status(), text::utf8_lossy(body), out);
    return finish({});
  }

  sse::LineBuffer buffer;
  std::vector<std::string> lines;
  std::string chunk;
  for (;;) {
    if (interrupted()) return stopped();
    if (!t.next_chunk(chunk)) {
      // A false next_chunk means either the end or a failure. At the end the buffer may still hold
      // an unterminated line, which the format can take with finish().
      if (!t.failure()) {
        format.body_ended(buffer, out);
        return finish({});
      }
      if (t.failure()->kind == http::Failure::Kind::Interrupted) return stopped();
      return finish(format.read_failed(t.failure()->message, out));
    }
    buffer.push(chunk, lines);
    for (const auto& line : lines) {
      // An ended answer drops the lines left in this chunk and reads no more of the body.
      if (format.handle_line(line, out)) return finish({});
      if (out.interrupted()) return stopped();
    }
  }
}

std::optional<std::string_view> data_payload(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("data: "))
    rest = line.substr(6);
  else if (line.starts_with("data:"))
    rest = line.substr(5);
  else
    return std::nullopt;
  // The view points into `line`, so it must be used before that text changes. A bare "data:" gives
  // an empty view, not none.
  return text::trim(rest);
}

std::optional<Json> parse_json_strict(std::string_view text) {
  return try_parse_json(text, nullptr, {.refuse_duplicate_keys = true});
}

std::string stream_error_message(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return error.dump();
}

http::Header json_content_type() { return {"Content-Type", "application/json", false}; }

}  // namespace sonvale::ai
