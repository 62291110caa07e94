#include "core/router.h"

#include <fmt/format.h>

#include <iostream>

#include "core/app.h"

namespace sonvale {

namespace {
const Json kNull = nullptr;
}

std::optional<std::string> Args::header(const std::string& lower_name) const {
  auto it = call_.headers.find(lower_name);
  if (it == call_.headers.end()) return std::nullopt;
  return it->second;
}

const Json& Args::lookup(const char* key, bool required) const {
  if (call_.raw_body) {
    fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                          call_.name, key));
  }
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) return *it;
  }
  if (required) fail(key, fmt::format("command {} missing required key {}", call_.name, key));
  return kNull;
}

void Args::fail(const char* key, const std::string& reason) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason));
}

void Router::add(std::string name, Mode mode, Handler handler) {
  table_[std::move(name)] = Entry{mode, std::move(handler)};
}

bool Router::has(std::string_view name) const { return table_.count(std::string(name)) != 0; }

Result<Json> Router::run_now(const Call& call) const {
  auto it = table_.find(call.name);
  if (it == table_.end()) return Error(fmt::format("Command {} not found", call.name));
  try {
    CommandContext ctx{app_, call, Args(call), call.window};
    return it->second.handler(ctx);
  } catch (const ArgError& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    std::cerr << "[router] command " << call.name << " failed: " << e.what() << "\n";
    return Error(e.what());
  } catch (...) {
    std::cerr << "[router] command " << call.name << " failed\n";
    return Error("command failed");
  }
}

void Router::dispatch(Call call, Reply reply) {
  auto it = table_.find(call.name);
  if (it == table_.end()) {
    reply(Error(fmt::format("Command {} not found", call.name)));
    return;
  }
  auto shared = std::make_shared<Call>(std::move(call));
  auto job = [this, shared, reply = std::move(reply)] { reply(run_now(*shared)); };
  if (it->second.mode == Mode::Immediate)
    app_.runtime().serial().post(std::move(job));
  else
    app_.runtime().spawn(std::move(job));
}

}  // namespace sonvale
