// POST /ipc/<command>: one router call for scripts and tests. The body is a
// JSON object of arguments (blank means none); an application/octet-stream
// body is passed on raw, with the request's headers. The answer is 200 with
// the value or 400 with the error value, both as JSON.
#pragma once

#include <string_view>
#include <variant>

#include "bridge/request.h"
#include "core/router.h"

namespace sonvale::bridge {

// The call that the request makes (its body is moved out), or the 400
// answer when the body is not an object of arguments. Given the router, the
// repeats that the command must refuse are noted (`note_repeated_keys`).
std::variant<Call, Response> ipc_call(Request& req, std::string_view encoded_command, const Router* router = nullptr);

// The answer once the call has finished, from the value's JSON text.
Response ipc_answer(unsigned version, bool keep_alive, Result<JsonText> result);

}  // namespace sonvale::bridge
