// What a page's WebSocket message on /bridge asks for, decoded from its
// bytes without touching a connection (so that it can be tested on its own).
//
// A text frame is one JSON object:
//   {"id": <integer|string>, "cmd": "<command>", "args": {…}}   a call
//   {"emit": "<event>", "payload": <any>}                      a page event
// A binary frame is a 4-byte little-endian length n, n bytes of JSON header
// ({"id", "cmd", "headers": {name: text}}) and then the call's raw body.
//
// Back to the page, an event is the text frame {"event": "<name>", "payload":
// <any>}, except one whose payload object carries bytes (a member holding a
// binary value, like the samples of "system-audio-chunk"): that goes as a
// binary frame of the same shape as a raw-body call, the 4-byte length n, n
// bytes of JSON header {"event", "payload": <the other members>, "bytes":
// "<member>"} and then the bytes, which the page puts back as that member.
// Bytes carried as JSON would be several times their size, one number each.
//
// Anything else is refused with a text that starts "invalid message: ", and
// with the call's id when it could be read. JSON goes through the
// depth-checked parse (core/json.h): a message nested deeper than
// kMaxJsonDepth is refused like any other malformed one.
//
// Given the router, a call to a command that declared byte arrays
// (`Params::with_byte_array`) has those arguments read straight into bytes
// (`Call::byte_args`) rather than into a tree of numbers; the call, and every
// refusal, is otherwise exactly what the full reading gives. A call to a
// command that declared unique keys has their repeats noted
// (`note_repeated_keys`).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/router.h"

namespace sonvale::bridge {

struct CallMessage {
  Json id;  // an integer or a string
  Call call;
};

struct EmitMessage {
  std::string event;
  Json payload;  // null when absent
};

struct RefusedMessage {
  Json id;  // null when the message had no usable id
  std::string error;
};

using Message = std::variant<CallMessage, EmitMessage, RefusedMessage>;

// An event as it goes to a page.
struct EventFrame {
  bool binary = false;
  std::string data;
};

EventFrame encode_event(const std::string& event, const Json& payload);

Message decode_text_message(std::string_view data, const std::string& window, const Router* router = nullptr);
Message decode_binary_message(std::string_view data, const std::string& window);

// Where a message text holds the call's arguments: in its "args" member (a
// WebSocket call), or as the whole text (the body of POST /ipc/<command>).
enum class ArgsAt { Member, Whole };

// For a command that declared arguments with unique keys
// (`Params::with_unique_keys`), notes in `call.repeated_keys` the first key
// that an object inside each of them repeats; the text is read again for
// that, so nothing is done for any other command. Where the text repeats an
// argument, or "args", the last one counts, as in the parsed value.
void note_repeated_keys(std::string_view text, ArgsAt where, const Router& router, Call& call);

}  // namespace sonvale::bridge
