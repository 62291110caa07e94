/*
 * Registration fills one table, and later steps find a command there by name. dispatch and
 * dispatch_text queue a job through schedule; the job calls run_now or run_now_text, and both go
 * through run_entry, which builds the Args that a handler reads from and turns exceptions into
 * error replies. Args checks a key against the declared ones before it looks at the call. The
 * table is read without a lock, so commands must be registered before calls are dispatched.
 */
#include "core/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "core/app.h"

namespace sonvale {

namespace {
// Both constants are returned by reference, so they need static lifetime; a temporary would
// dangle.
const Json kNull = nullptr;
const std::vector<std::string> kNoKeys;

[[noreturn]] void refuse_duplicate(const std::string& name) {
  throw DuplicateCommand(fmt::format("command `{}` is registered twice", name));
}
}

// Throws even when the call happens to carry the name, so a forgotten declaration shows on the
// first read. UndeclaredKey is not an ArgError, so run_entry also logs it.
void Args::check_declared(const char* what, const std::vector<std::string>& names, const std::string& name) const {
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw UndeclaredKey(fmt::format("command `{}` reads the {} `{}`, which it did not declare at registration",
                                    call_.name, what, name));
}

std::optional<std::string> Args::header(const std::string& lower_name) const {
  check_declared("header", declared_.headers, lower_name);
  auto it = call_.headers.find(lower_name);
  if (it == call_.headers.end()) return std::nullopt;
  return it->second;
}

std::string Args::req_header(const std::string& lower_name) const {
  auto value = header(lower_name);
  if (!value) fail(lower_name.c_str(), fmt::format("command {} missing required header {}", call_.name, lower_name));
  return std::move(*value);
}

const std::vector<uint8_t>* Args::packed(const char* key) const {
  check_declared("key", declared_.keys, key);
  auto it = call_.byte_args.find(key);
  return it == call_.byte_args.end() ? nullptr : &it->second;
}

// The order of the checks decides which error wins: a repeated key is refused before its value is
// looked at, and a raw-body call fails even for an optional key. The reference returned points
// into the call, unpacked_ or kNull, so it is good only while this Args and its call live.
const Json& Args::lookup(const char* key, bool required) const {
  check_declared("key", declared_.keys, key);
  if (auto it = call_.repeated_keys.find(key); it != call_.repeated_keys.end())
    fail(key, fmt::format("duplicate field `{}`", it->second));
  if (call_.raw_body) {
    fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                          call_.name, key));
  }
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) return *it;
  }
  if (auto it = call_.byte_args.find(key); it != call_.byte_args.end()) {
    // The same numbers the JSON reader gives, so that every other reading of
    // the key (and its errors) is what it would have been without packing.
    auto [slot, fresh] = unpacked_.try_emplace(key);
    // Only the first read fills the array: bytes 0 and 255 become [0,255], and a later read
    // returns the same tree.
    if (fresh) {
      slot->second = Json::array();
      for (uint8_t b : it->second) slot->second.push_back(static_cast<uint64_t>(b));
    }
    return slot->second;
  }
  // A key present with null was already returned above, so a required null reaches Decode and is
  // not reported as missing.
  if (required) fail(key, fmt::format("command {} missing required key {}", call_.name, key));
  return kNull;
}

void Args::fail(const char* key, const std::string& reason) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason));
}

void Router::insert(std::string name, Entry entry) {
  // Checked first because emplace would keep the old entry without any error.
  if (table_.count(name) != 0) refuse_duplicate(name);
  table_.emplace(std::move(name), std::move(entry));
}

void Router::add(std::string name, Mode mode, Params params, Handler handler) {
  insert(std::move(name), Entry{mode, std::move(params), std::move(handler), {}});
}

void Router::add_text(std::string name, Mode mode, Params params, TextHandler handler) {
  insert(std::move(name), Entry{mode, std::move(params), {}, std::move(handler)});
}

void Router::merge(Router&& other) {
  // The whole of `other` is checked before the move, since the map's own merge silently leaves
  // clashing names behind.
  for (const auto& [name, entry] : other.table_)
    if (table_.count(name) != 0) refuse_duplicate(name);
  table_.merge(other.table_);
}

std::vector<CommandInfo> Router::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(table_.size());
  for (const auto& [name, entry] : table_) out.push_back({name, entry.mode, entry.params});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Json to_json(const CommandInfo& info) {
  Json j{{"name", info.name}, {"mode", info.mode == Mode::Immediate ? "immediate" : "task"}};
  if (info.params.json) j["args"] = info.params.keys;
  if (info.params.raw) {
    j["body"] = "raw";
    j["headers"] = info.params.headers;
  }
  return j;
}

Json Router::manifest() const {
  Json list = Json::array();
  for (const auto& info : commands()) list.push_back(to_json(info));
  return Json{{"commands", std::move(list)}};
}

bool Router::has(std::string_view name) const { return table_.count(std::string(name)) != 0; }

// The reference points into the table entry; growing the map does not move entries, so later
// registrations leave it valid.
const std::vector<std::string>& Router::byte_array_keys(std::string_view name) const {
  auto it = table_.find(std::string(name));
  return it == table_.end() ? kNoKeys : it->second.params.byte_arrays;
}

const std::vector<std::string>& Router::unique_key_args(std::string_view name) const {
  auto it = table_.find(std::string(name));
  return it == table_.end() ? kNoKeys : it->second.params.unique_keys;
}

template <class R, class F>
R Router::run_entry(const Call& call, F&& run) const {
  auto it = table_.find(call.name);
  if (it == table_.end()) return Error(fmt::format("Command {} not found", call.name));
  try {
    CommandContext ctx{app_, call, Args(call, it->second.params), call.window};
    return run(it->second, ctx);
  } catch (const ArgError& e) {
    // ArgError is caught ahead of std::exception, its base, so that a bad argument is answered
    // without a log line.
    return Error(e.what());
  } catch (const std::exception& e) {
    std::cerr << "[router] command " << call.name << " failed: " << e.what() << "\n";
    return Error(e.what());
  } catch (...) {
    std::cerr << "[router] command " << call.name << " failed\n";
    return Error("command failed");
  }
}

Result<Json> Router::run_now(const Call& call) const {
  return run_entry<Result<Json>>(call, [](const Entry& e, CommandContext& ctx) -> Result<Json> {
    if (e.handler) return e.handler(ctx);
    auto text = e.text_handler(ctx);
    if (!text) return text.error();
    return parse_json(text->text);
  });
}

Result<JsonText> Router::run_now_text(const Call& call) const {
  return run_entry<Result<JsonText>>(call, [](const Entry& e, CommandContext& ctx) -> Result<JsonText> {
    if (e.text_handler) return e.text_handler(ctx);
    auto value = e.handler(ctx);
    if (!value) return value.error();
    return JsonText{json_text::dump(*value)};
  });
}

void Router::schedule(Call call, std::function<void(const Call&)> run) {
  auto it = table_.find(call.name);
  if (it == table_.end()) return run(call);
  // std::function needs a copyable job, and the shared pointer lets its copies share one Call,
  // body included. The lookup comes before this move because it needs call.name; `it` points into
  // the table and stays usable.
  auto shared = std::make_shared<Call>(std::move(call));
  auto job = [shared, run = std::move(run)] { run(*shared); };
  if (it->second.mode == Mode::Immediate)
    app_.runtime().serial().post(std::move(job));
  else
    app_.runtime().spawn(std::move(job));
}

void Router::dispatch(Call call, Reply reply) {
  // The job holds a bare `this`, so the router must outlive the jobs it has queued.
  schedule(std::move(call), [this, reply = std::move(reply)](const Call& c) { reply(run_now(c)); });
}

void Router::dispatch_text(Call call, TextReply reply) {
  schedule(std::move(call), [this, reply = std::move(reply)](const Call& c) { reply(run_now_text(c)); });
}

}  // namespace sonvale
