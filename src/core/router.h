// The command router: a table from command name to handler.
//
// A call names a command and carries a JSON object of arguments (or, for a
// raw-body command, bytes and headers; a command may take either form). The
// router finds the handler by exact name, reads the arguments in the
// handler's order (the first bad one ends the call with its "invalid args"
// text) and runs the handler either on the serial executor (immediate
// commands, one at a time, in order) or as a task.
// Exactly one reply is sent per call. Exceptions never leave the router.
//
// A command declares at registration the argument keys it reads, the
// headers of its raw body, or both, so that the router can list the whole
// contract for the page and a handler cannot quietly read a key nobody sends.
// A name is registered once: a second `add` of it throws `DuplicateCommand`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/decode.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/result.h"

namespace sonvale {

class App;

struct Call {
  std::string name;
  Json args = Json::object();              // the argument object
  std::optional<std::string> raw_body;     // set for a raw-body call
  std::map<std::string, std::string> headers;  // lower-case names
  std::string window = "main";             // the calling window's label
  // Members of the argument object that the command declared as byte arrays
  // and the bridge read straight into bytes, without a JSON tree; `args`
  // then lacks them. Handlers read both through `Args`.
  std::map<std::string, std::vector<uint8_t>> byte_args;
  // For the arguments that the command declared with unique keys: the
  // first key that the message repeated inside one of their objects. Only
  // the bridge sees the text, and a tree keeps one of each key.
  std::map<std::string, std::string> repeated_keys;
};

using Reply = std::function<void(Result<Json>)>;

// Thrown by `Args` when a parameter cannot be read; the router turns it into
// the page's error text.
class ArgError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a command reads from its call: the camelCase argument keys of a JSON
// call, or, for a raw-body command, the lower-case names of the headers that
// come with the bytes. A command that takes both forms declares both.
struct Params {
  Params() = default;
  Params(std::initializer_list<const char*> keys) : keys(keys.begin(), keys.end()) {}  // NOLINT: {"a", "b"}
  static Params raw_body(std::initializer_list<const char*> headers) {
    Params p;
    p.json = false;
    p.raw = true;
    p.headers.assign(headers.begin(), headers.end());
    return p;
  }
  static Params keys_or_raw_body(std::initializer_list<const char*> keys, std::initializer_list<const char*> headers) {
    Params p(keys);
    p.raw = true;
    p.headers.assign(headers.begin(), headers.end());
    return p;
  }
  // Declares `key` an array of byte values (integers 0 to 255): the bridge
  // may then read it straight into bytes (`Call::byte_args`) instead of
  // building a tree of numbers. What a handler reads stays the same.
  Params with_byte_array(const char* key) && {
    byte_arrays.emplace_back(key);
    return std::move(*this);
  }
  // Declares that no object inside `key` may name a key twice: the bridge
  // looks for a repeat in the message text (for these commands only) and
  // reading the key then fails with "duplicate field `<key>`".
  Params with_unique_keys(const char* key) && {
    unique_keys.emplace_back(key);
    return std::move(*this);
  }

  bool json = true;  // takes JSON keys
  bool raw = false;  // takes a raw body
  std::vector<std::string> keys;
  std::vector<std::string> headers;
  std::vector<std::string> byte_arrays;  // among `keys`
  std::vector<std::string> unique_keys;  // among `keys`
};

// Thrown when a handler reads a key or header that its command did not
// declare. It is the handler's own fault, not the caller's: the reply names
// the key so that the command's tests fail on it.
class UndeclaredKey : public std::logic_error {
  using std::logic_error::logic_error;
};

// Reads a call's parameters by camelCase key. Only the keys (and headers)
// that the command declared may be read.
class Args {
 public:
  Args(const Call& call, const Params& declared) : call_(call), declared_(declared) {}

  template <class T>
  T req(const char* key) const {
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      if (const auto* bytes = packed(key)) return *bytes;
    }
    const Json& v = lookup(key, /*required=*/true);
    return convert<T>(key, v);
  }

  // An optional parameter: a missing key and a null are both absent.
  template <class T>
  std::optional<T> opt(const char* key) const {
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      if (const auto* bytes = packed(key)) return *bytes;
    }
    const Json& v = lookup(key, /*required=*/false);
    if (v.is_null()) return std::nullopt;
    return convert<T>(key, v);
  }

  // The raw body of a raw-body call, or none for a JSON call.
  const std::optional<std::string>& raw_body() const { return call_.raw_body; }
  std::optional<std::string> header(const std::string& lower_name) const;
  // A header the call must carry; its absence ends the call like a missing key.
  std::string req_header(const std::string& lower_name) const;

 private:
  const Json& lookup(const char* key, bool required) const;
  // A byte array that the bridge read straight into bytes, or none.
  const std::vector<uint8_t>* packed(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& reason) const;
  void check_declared(const char* what, const std::vector<std::string>& names, const std::string& name) const;

  template <class T>
  T convert(const char* key, const Json& v) const {
    try {
      return Decode<T>::from(v);
    } catch (const DecodeError& e) {
      fail(key, e.what());
    }
  }

  const Call& call_;
  const Params& declared_;
  // Packed byte arrays read as some other type, built on first read.
  mutable std::map<std::string, Json, std::less<>> unpacked_;
};

struct CommandContext {
  App& app;
  const Call& call;
  Args args;
  const std::string& window;
};

using Handler = std::function<Result<Json>(CommandContext&)>;
// A handler whose value comes already written as JSON text: for answers
// large enough that building the tree first costs as much as the work.
using TextHandler = std::function<Result<JsonText>(CommandContext&)>;
// The answer of `dispatch_text`: the value as JSON text, or the error.
using TextReply = std::function<void(Result<JsonText>)>;

enum class Mode { Task, Immediate };

// Thrown by `Router::add` for a name that is already in the table.
class DuplicateCommand : public std::logic_error {
  using std::logic_error::logic_error;
};

// One line of the router's listing.
struct CommandInfo {
  std::string name;
  Mode mode;
  Params params;
};

// {"name":…,"mode":"task"|"immediate","args":[…]}; a raw-body command has
// "body":"raw" and "headers":[…] instead of "args", and a command that takes
// both forms has all three.
Json to_json(const CommandInfo& info);

class Router {
 public:
  explicit Router(App& app) : app_(app) {}

  // Registers a command with the keys it reads, e.g.
  //   router.add("transcribe_audio", Mode::Task, {"filePath", "language"}, handler);
  // Throws DuplicateCommand when `name` is already registered.
  void add(std::string name, Mode mode, Params params, Handler handler);
  // The same for a handler that writes its value as JSON text.
  void add_text(std::string name, Mode mode, Params params, TextHandler handler);
  // Moves every command of `other` into this router, all or none: a name
  // that both have throws DuplicateCommand before anything moves.
  void merge(Router&& other);
  bool has(std::string_view name) const;
  // The keys that `name` declared as byte arrays; empty for an unknown name.
  const std::vector<std::string>& byte_array_keys(std::string_view name) const;
  // The keys that `name` declared with unique keys; empty for an unknown name.
  const std::vector<std::string>& unique_key_args(std::string_view name) const;

  // Every command, sorted by name.
  std::vector<CommandInfo> commands() const;
  // The listing as the committed manifest holds it: {"commands":[…]}.
  Json manifest() const;

  App& app() const { return app_; }

  // Handles one call; `reply` is called exactly once, possibly on another
  // thread. Unknown names are answered "Command {} not found".
  void dispatch(Call call, Reply reply);
  // The same, answering with the value as JSON text: what a handler wrote
  // as text passes through untouched, a tree is written in the wire form.
  void dispatch_text(Call call, TextReply reply);

  // Runs a handler on the calling thread; for tests and for dispatch. A
  // value written as text is read back into a tree.
  Result<Json> run_now(const Call& call) const;
  Result<JsonText> run_now_text(const Call& call) const;

 private:
  struct Entry {
    Mode mode;
    Params params;
    Handler handler;            // one of the two is set
    TextHandler text_handler;
  };
  void insert(std::string name, Entry entry);
  template <class R, class F>
  R run_entry(const Call& call, F&& run) const;
  // Runs `run(call)` where the command's mode says; at once for a name
  // that is not registered (it answers the error itself).
  void schedule(Call call, std::function<void(const Call&)> run);

  App& app_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace sonvale
