// The command router: a table from command name to handler.
//
// A call names a command and carries a JSON object of arguments (or, for the
// raw-body command, bytes and headers). The router finds the handler by exact
// name, reads the arguments in the handler's order (the first bad one ends
// the call with its "invalid args" text) and runs the handler either on the
// serial executor (immediate commands, one at a time, in order) or as a task.
// Exactly one reply is sent per call. Exceptions never leave the router.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/decode.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale {

class App;

struct Call {
  std::string name;
  Json args = Json::object();              // the argument object
  std::optional<std::string> raw_body;     // set for a raw-body call
  std::map<std::string, std::string> headers;  // lower-case names
  std::string window = "main";             // the calling window's label
};

using Reply = std::function<void(Result<Json>)>;

// Thrown by `Args` when a parameter cannot be read; the router turns it into
// the page's error text.
class ArgError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a call's parameters by camelCase key.
class Args {
 public:
  Args(const Call& call) : call_(call) {}

  template <class T>
  T req(const char* key) const {
    const Json& v = lookup(key, /*required=*/true);
    return convert<T>(key, v);
  }

  // An optional parameter: a missing key and a null are both absent.
  template <class T>
  std::optional<T> opt(const char* key) const {
    const Json& v = lookup(key, /*required=*/false);
    if (v.is_null()) return std::nullopt;
    return convert<T>(key, v);
  }

  // The raw body of the raw-body command, or none for a JSON call.
  const std::optional<std::string>& raw_body() const { return call_.raw_body; }
  std::optional<std::string> header(const std::string& lower_name) const;

 private:
  const Json& lookup(const char* key, bool required) const;
  [[noreturn]] void fail(const char* key, const std::string& reason) const;

  template <class T>
  T convert(const char* key, const Json& v) const {
    try {
      return Decode<T>::from(v);
    } catch (const DecodeError& e) {
      fail(key, e.what());
    }
  }

  const Call& call_;
};

struct CommandContext {
  App& app;
  const Call& call;
  Args args;
  const std::string& window;
};

using Handler = std::function<Result<Json>(CommandContext&)>;

enum class Mode { Task, Immediate };

class Router {
 public:
  explicit Router(App& app) : app_(app) {}

  void add(std::string name, Mode mode, Handler handler);
  bool has(std::string_view name) const;

  // Handles one call; `reply` is called exactly once, possibly on another
  // thread. Unknown names are answered "Command {} not found".
  void dispatch(Call call, Reply reply);

  // Runs a handler on the calling thread; for tests and for dispatch.
  Result<Json> run_now(const Call& call) const;

 private:
  struct Entry {
    Mode mode;
    Handler handler;
  };
  App& app_;
  std::unordered_map<std::string, Entry> table_;
};

}  // namespace sonvale
