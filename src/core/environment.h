// Every environment variable the program reads, in one table, and the one
// way to read them.
//
// A read names its variable with a string literal that the compiler looks up
// in `kVariables`: a name missing from the table does not compile, so the
// table (and the README's list, which a test holds against it) is the whole
// of what the program reads. Nothing else in src/ calls getenv.
//
// Each variable is read at one of two moments:
//  - once, at start-up: what start-up sets up from it (the display, the
//    engine's and the updates service's parameters, the page's socket
//    addresses) is fixed for the run. All of these are read together, by
//    `read_at_start_up()` or by the first read of any of them, and kept.
//  - when used: what follows the environment while the program runs (the
//    folders, the service addresses and keys the tests redirect in-process,
//    the download sources), read afresh every time.
//
// Handing the whole environment to a child process (as the child launcher
// and the update's restart do) is not a read of a variable and is not listed.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace sonvale::environment {

enum class Moment { StartUp, EachUse };

struct Variable {
  std::string_view name;
  // Set by the system or the desktop session, not by Sonvale.
  bool standard;
  Moment moment;
  std::string_view meaning;
  // What holds when the variable is unset.
  std::string_view fallback;
};

inline constexpr Variable kVariables[] = {
    // ---- Sonvale's own ----
    {"SONVALE_API_BASE", false, Moment::EachUse,
     "Base address of the maker's cloud service (account, credits, cloud transcription and assistant, updates); "
     "taken when it parses as an http(s) address. The update check's address is fixed at start-up.",
     "`https://api.sonvale.app`"},
    {"SONVALE_DEEPGRAM_BASE", false, Moment::EachUse, "Base address of Deepgram's API.",
     "`https://api.deepgram.com`"},
    {"SONVALE_STREAM_BASE", false, Moment::StartUp,
     "Where the page opens the cloud's live-caption socket: a wss:// address, or ws:// to this computer only; "
     "any other value is ignored with a warning.",
     "wss:// on the cloud's host"},
    {"SONVALE_DEEPGRAM_STREAM_BASE", false, Moment::StartUp,
     "Where the page opens Deepgram's live-caption socket; same rules as `SONVALE_STREAM_BASE`.",
     "`wss://api.deepgram.com`"},
    {"SONVALE_ORVESSA_BASE", false, Moment::EachUse,
     "Base address of the Orvessa decision service; decisions go to `/v1/systemone` there.",
     "`https://api.orvessa.com`"},
    {"ORVESSA_API_KEY", false, Moment::EachUse,
     "The decision-service key, used when the settings hold none. It is sent only to that service, over https "
     "unless its host is loopback.",
     "none"},
    {"SONVALE_DEVICE_TOKEN", false, Moment::EachUse,
     "The cloud account's device token; it wins over the stored one (see \"The cloud account's device token\").",
     "the stored token"},
    {"SONVALE_UPDATE_PUBKEY", false, Moment::StartUp,
     "The key update signatures are checked against, replacing the build setting of the same name (see "
     "\"Updates\"); set but empty, no update installs.",
     "the build setting"},
    {"SONVALE_STT_MODEL_BASE", false, Moment::EachUse, "Where the on-device speech models are downloaded from.",
     "`https://huggingface.co/ggerganov/whisper.cpp/resolve/main/`"},
    {"SONVALE_STT_CATALOG", false, Moment::EachUse,
     "For tests: a JSON file such as `{\"base\": {\"size\": 7340032, \"sha256\": \"…\"}}` whose sizes and "
     "checksums replace those of the on-device speech models (file names and addresses stay), so that a small "
     "model file counts as installed. A file that cannot be used is ignored with a warning.",
     "none"},
    {"SONVALE_EMBED_MODEL_BASE", false, Moment::EachUse,
     "Where the knowledge base's embedding model is downloaded from (`{base}/tokenizer.json` and "
     "`{base}/onnx/model.onnx`), read at each load. Offline: see \"Offline machines\".",
     "`https://huggingface.co/intfloat/multilingual-e5-small/resolve/main`"},
    {"SONVALE_OLLAMA_PORT", false, Moment::StartUp,
     "The port where an already running local model runtime is adopted.", "`11434`"},
    {"SONVALE_GITHUB_API_BASE", false, Moment::StartUp,
     "GitHub's API, where the runtime's latest release is looked up (path "
     "`/repos/ollama/ollama/releases/latest`).",
     "`https://api.github.com`"},
    {"SONVALE_OLLAMA_LIBRARY_BASE", false, Moment::StartUp, "The runtime's public model library (path `/library`).",
     "`https://ollama.com`"},
    {"SONVALE_OLLAMA_SYSTEM_PATHS", false, Moment::StartUp,
     "The fixed places of a system-wide runtime, colon-separated; `PATH` is searched after them.",
     "`/usr/local/bin/ollama`"},
    {"SONVALE_MEMINFO", false, Moment::EachUse, "The memory figures' file.", "`/proc/meminfo`"},
    {"SONVALE_SYSFS", false, Moment::EachUse,
     "Where the graphics cards' memory figures are read (the cards under `class/drm/card<N>/device`). NVIDIA "
     "cards are read with `nvidia-smi`, looked for on `PATH`.",
     "`/sys`"},
    {"SONVALE_DEVTOOLS", false, Moment::StartUp, "`1`: the web views' developer tools (inspect element).", "off"},
    {"SONVALE_SECRET_STORE", false, Moment::EachUse,
     "`file`: keep service keys in the owner-only file even where a Secret Service answers. Read when the "
     "credential store is first used.",
     "the Secret Service when one answers"},

    // ---- the system's ----
    {"HOME", true, Moment::EachUse,
     "The user's home: the library in `~/Sonvale`, and the XDG folders' defaults. Taken when absolute.",
     "the home in the user database"},
    {"XDG_DATA_HOME", true, Moment::EachUse,
     "The settings (`Sonvale/`), the speech models, the local model engine and the web views' storage "
     "(`sonvale/`). Taken when absolute.",
     "`~/.local/share`"},
    {"XDG_CONFIG_HOME", true, Moment::EachUse,
     "Where the start-at-login entry goes (`autostart/`). Taken when absolute.", "`~/.config`"},
    {"XDG_CACHE_HOME", true, Moment::EachUse, "The web views' cache (`sonvale/webkit`). Taken when absolute.",
     "`~/.cache`"},
    {"XDG_RUNTIME_DIR", true, Moment::EachUse,
     "The single-instance socket, and the session bus's socket (`bus`) when `DBUS_SESSION_BUS_ADDRESS` is unset. "
     "Taken when absolute.",
     "none (the socket goes to `TMPDIR`)"},
    {"TMPDIR", true, Moment::EachUse,
     "Scratch folders (transcription, demo imports); passed to the wiki server. Taken when absolute.", "`/tmp`"},
    {"DBUS_SESSION_BUS_ADDRESS", true, Moment::EachUse,
     "The session bus, where a Secret Service is looked for.", "`$XDG_RUNTIME_DIR/bus` when that socket exists"},
    {"DISPLAY", true, Moment::StartUp, "The X11 display; with neither this nor `WAYLAND_DISPLAY`, the program runs "
     "headless.", "none"},
    {"WAYLAND_DISPLAY", true, Moment::StartUp, "The Wayland display (see `DISPLAY`).", "none"},
    {"PATH", true, Moment::EachUse,
     "Where `node` (the wiki server), `nvidia-smi` and a system-wide runtime are looked for; passed to the wiki "
     "server and to `nvidia-smi`.",
     "none"},
    {"LD_LIBRARY_PATH", true, Moment::EachUse, "Passed to `nvidia-smi`, to find its driver library.", "none"},
    {"USER", true, Moment::EachUse, "Passed to the wiki server.", "none"},
    {"LOGNAME", true, Moment::EachUse, "Passed to the wiki server.", "none"},
    {"LANG", true, Moment::EachUse, "Passed to the wiki server.", "none"},
    {"LC_ALL", true, Moment::EachUse, "Passed to the wiki server.", "none"},
    {"LC_CTYPE", true, Moment::EachUse, "Passed to the wiki server.", "none"},
    {"TZ", true, Moment::EachUse, "Passed to the wiki server.", "none"},
};

inline constexpr std::size_t kVariableCount = std::size(kVariables);

consteval bool names_are_unique() {
  for (std::size_t i = 0; i < kVariableCount; ++i)
    for (std::size_t j = i + 1; j < kVariableCount; ++j)
      if (kVariables[i].name == kVariables[j].name) return false;
  return true;
}
static_assert(names_are_unique(), "a variable listed twice in kVariables");

// A variable's name, checked against the table when the program is compiled.
class Name {
 public:
  // Implicit, so that a read is written `environment::get("HOME")`.
  consteval Name(const char* name) : index_(position(name)) {}

  std::size_t index() const { return index_; }
  const Variable& variable() const { return kVariables[index_]; }
  std::string_view text() const { return kVariables[index_].name; }

 private:
  static consteval std::size_t position(std::string_view name) {
    for (std::size_t i = 0; i < kVariableCount; ++i)
      if (kVariables[i].name == name) return i;
    // Reached only while compiling: an unlisted name is a compile error.
    throw "an environment variable missing from core/environment.h";
  }

  std::size_t index_;
};

// The value, or null when the variable is unset, as with getenv: a
// start-up variable's value as read at start-up (valid for the whole run),
// any other variable's as it is now (valid until the environment changes).
const char* get(Name name);

// The same for a name known only at run time. A name missing from the table
// reads as unset.
const char* lookup(std::string_view name);

// Reads the start-up variables. Called once by start-up, before anything
// uses them; any later call does nothing.
void read_at_start_up();

}  // namespace sonvale::environment
