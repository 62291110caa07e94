/*
 * Writes an executable Python script that stands in for the runtime, and reads back what its
 * launches recorded. Each started script leaves a JSON file named after its pid in the state
 * directory, then forwards raw TCP connections to an upstream port on 127.0.0.1. The tests learn
 * pids, arguments and environment from those files, and the process helpers use such a pid to see
 * whether a launch has ended.
 */
#include "fake_ollama.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace sonvale::testing {

namespace fs = std::filesystem;

namespace {

// The double-underscore names are placeholders that write_fake_runtime fills in. The launch record
// is written before the script listens, so it exists even when the script never does. It is
// written under a .tmp name and then renamed, so a reader does not find a half-written .json file.
// Forwarding copies bytes both ways and passes on a half-close, so streamed answers and early ends
// reach the other side.
constexpr const char* kProgram = R"PY(#!/usr/bin/python3
import json, os, signal, socket, sys, threading, time
UPSTREAM = __UPSTREAM__
STATE = __STATE__
NEVER_LISTEN = __NEVER_LISTEN__
if __IGNORE_TERM__:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if sys.argv[1:] != ["serve"]:
    sys.stderr.write("usage: ollama serve\n")
    sys.exit(2)
record = {"pid": os.getpid(), "args": sys.argv[1:], "env": dict(os.environ),
          "stdin": os.readlink("/proc/self/fd/0")}
tmp = os.path.join(STATE, "launch-%d.tmp" % os.getpid())
with open(tmp, "w") as f:
    json.dump(record, f)
os.rename(tmp, os.path.join(STATE, "launch-%d.json" % os.getpid()))
sys.stdout.write("fake runtime starting\n")
sys.stdout.flush()
sys.stderr.buffer.write(b"a line with a bad byte \xff here\n")
sys.stderr.flush()
if NEVER_LISTEN:
    while True:
        time.sleep(1)
host, port = os.environ["OLLAMA_HOST"].rsplit(":", 1)
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, int(port)))
srv.listen(64)

def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass

def handle(client):
    try:
        up = socket.create_connection(("127.0.0.1", UPSTREAM))
    except OSError:
        client.close()
        return
    back = threading.Thread(target=pipe, args=(up, client), daemon=True)
    back.start()
    pipe(client, up)
    back.join()
    client.close()
    up.close()

while True:
    conn, _ = srv.accept()
    threading.Thread(target=handle, args=(conn,), daemon=True).start()
)PY";

// Replaces the first occurrence only, which is enough because each placeholder stands once in the
// script. A missing one changes nothing.
void replace(std::string& s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

void write_fake_runtime(const fs::path& exe, uint16_t upstream_port, const fs::path& state_dir,
                        FakeRuntimeOptions options) {
  fs::create_directories(exe.parent_path());
  fs::create_directories(state_dir);
  std::string program = kProgram;
  replace(program, "__UPSTREAM__", std::to_string(upstream_port));
  // Dumping the path as JSON adds the quotes and escapes, giving a string literal that Python
  // reads as well.
  replace(program, "__STATE__", nlohmann::json(state_dir.string()).dump());
  replace(program, "__NEVER_LISTEN__", options.never_listen ? "True" : "False");
  replace(program, "__IGNORE_TERM__", options.ignore_sigterm ? "True" : "False");
  {
    // The inner scope flushes and closes the file before it is made executable and can be started.
    std::ofstream f(exe, std::ios::binary | std::ios::trunc);
    f << program;
  }
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

std::vector<FakeLaunch> fake_launches(const fs::path& state_dir) {
  std::vector<FakeLaunch> out;
  std::error_code ec;
  // With the error_code overload, a state directory that does not exist gives an empty list
  // instead of an exception. The order of the launches is unspecified.
  for (const auto& e : fs::directory_iterator(state_dir, ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    // Parsing without exceptions marks bad input as discarded, and that file is skipped. Valid
    // JSON that lacks one of the fields below still throws.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) continue;
    FakeLaunch l;
    l.pid = j.at("pid").get<pid_t>();
    l.args = j.at("args").get<std::vector<std::string>>();
    l.env = j.at("env").get<std::map<std::string, std::string>>();
    l.stdin_target = j.at("stdin").get<std::string>();
    out.push_back(std::move(l));
  }
  return out;
}

bool process_alive(pid_t pid) {
  // Signal 0 only tests whether the process can be signalled. Zero and negative values are ruled
  // out first, since kill would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The command name stands in parentheses and may itself contain some, so the last one is
  // searched for. In "42 (sh) S 1" it is at index 6 and the state letter at 8. A zombie (Z) still
  // answers kill but counts as ended.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

bool wait_process_gone(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look after the deadline, so a process that ended during the final sleep is noticed and
  // a timeout of 0 still checks once.
  return !process_alive(pid);
}

}  // namespace sonvale::testing
