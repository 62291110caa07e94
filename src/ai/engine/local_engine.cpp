/*
 * Runs a local Ollama server for the program and speaks to it over HTTP on 127.0.0.1. LocalEngine
 * first tries a service that already answers on the adoption port and otherwise launches an
 * executable of its own, whose output a relay thread copies to standard error. The port, the child
 * and the current model live together in inner_; an adopted service has a port there but no child,
 * which decides what stop can end. pull_model, delete_model, benchmark and installed_models start
 * the engine when no port is known, while warmup, complete and runtime_info fail instead. The free
 * functions in local_engine turn replies into records, so the methods are left with transport,
 * timeouts and state.
 */
#include "ai/engine/local_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ai/sse.h"
#include "core/app.h"
#include "core/environment.h"
#include "core/events.h"
#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/shutdown.h"
#include "core/text_util.h"
#include "settings/paths.h"

namespace sonvale::ai {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- records ----

Json EngineProgress::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["label"] = label;
  j["downloaded"] = downloaded;
  j["total"] = total;
  return j;
}

Json InstalledModel::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["sizeBytes"] = size_bytes;
  // The key is written even when the time is unknown, as null, so a reader can rely on its
  // presence.
  j["modifiedAt"] = modified_at ? Json(*modified_at) : Json(nullptr);
  return j;
}

Json BenchmarkResult::to_json() const {
  Json j = Json::object();
  j["model"] = model;
  j["firstTokenMs"] = first_token_ms;
  j["totalMs"] = total_ms;
  j["tokenCount"] = token_count;
  j["tokensPerSec"] = json_f32(tokens_per_sec);
  j["output"] = output;
  return j;
}

Json RuntimeInfo::to_json() const {
  Json j = Json::object();
  j["port"] = port;
  j["model"] = model ? Json(*model) : Json(nullptr);
  j["onGpu"] = on_gpu;
  j["gpuMode"] = gpu_mode;
  j["gpuPercent"] = gpu_percent;
  j["diagnostic"] = diagnostic;
  j["sizeVram"] = size_vram;
  j["size"] = size;
  return j;
}

namespace local_engine {

namespace {

std::string local_url(uint16_t port, std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); }

// Builds each request to the runtime in one place, with the loopback address and the caller's time
// limit. A body is sent as JSON with its content type; without one neither is set.
http::Request local_request(std::string method, uint16_t port, std::string_view path, std::optional<Json> body,
                            std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = std::move(method);
  r.url = local_url(port, path);
  if (body) {
    r.body = body->dump();
    r.headers.push_back({"Content-Type", "application/json"});
  }
  r.timeout = timeout;
  // The answer must come from the port asked. A redirect followed elsewhere could make another
  // server pass for the runtime.
  r.redirects = http::no_redirects();
  return r;
}

// GET with a limit; the whole body, or none on any failure.
std::optional<std::string> get_body(uint16_t port, std::string_view path, std::chrono::milliseconds timeout) {
  http::Transfer t(local_request("GET", port, path, std::nullopt, timeout));
  if (!t.start()) return std::nullopt;
  std::string body;
  if (!t.read_to_end(body)) return std::nullopt;
  return body;
}

bool is_2xx(uint16_t s) { return s >= 200 && s <= 299; }

std::string failure_text(const http::Transfer& t) { return t.failure() ? t.failure()->message : "unknown error"; }

// The body of an error reply as text, empty when it cannot be read.
std::string error_body(http::Transfer& t) {
  std::string body;
  if (!t.read_to_end(body)) return {};
  return text::utf8_lossy(body);
}

}  // namespace

// Any 2xx reply to the model list within the short limit counts as a running service; the body is
// not read. Both start and status call this while no port is known, so the limit is also how long
// a silent port can delay them.
std::optional<uint16_t> system_service_port(uint16_t adoption_port) {
  http::Transfer t(local_request("GET", adoption_port, "/api/tags", std::nullopt, 800ms));
  if (t.start() && is_2xx(t.status())) return adoption_port;
  return std::nullopt;
}

namespace {

// Inodes of the sockets listening on `port` in one /proc/net table; none
// when the table cannot be read.
std::optional<std::vector<unsigned long>> listening_inodes(const char* table, uint16_t port) {
  std::ifstream f(table);
  if (!f) return std::nullopt;
  std::vector<unsigned long> inodes;
  std::string line;
  std::getline(f, line);  // the column titles
  while (std::getline(f, line)) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    // The state column is hexadecimal text, and 0A stands for a listening socket. Connections that
    // merely use the same local port are skipped here.
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 1F90, which is
    // 8080. The address part is not compared, so a listener on any local address counts.
    unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (local_port == port && inode != 0) inodes.push_back(inode);
  }
  return inodes;
}

// The process group of a process, from /proc/<pid>/stat.
std::optional<pid_t> process_group_of(const fs::path& proc_dir) {
  std::ifstream f(proc_dir / "stat");
  std::string stat;
  if (!std::getline(f, stat)) return std::nullopt;
  // The command name is in parentheses and may hold anything: the fields
  // that follow start after its last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  // The parent's id is read only to get past it: after the command name come the state, the parent
  // and then the group.
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

}  // namespace

// Joins two views of /proc: the tables give the inodes of the sockets listening on the port, and
// the descriptor links of the group's processes show who holds them. The whole group is searched,
// not one process, so a socket held by a helper of the runtime counts too. No value means that
// neither table could be read, which callers must keep apart from false, "somebody else or
// nobody".
std::optional<bool> port_listened_by_group(uint16_t port, pid_t group) {
  auto v4 = listening_inodes("/proc/net/tcp", port);
  auto v6 = listening_inodes("/proc/net/tcp6", port);
  if (!v4 && !v6) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto* list : {&v4, &v6})
    if (*list)
      for (auto inode : **list) wanted.push_back(fmt::format("socket:[{}]", inode));
  // The tables were readable and show no listener, so the answer is a definite no and the walk
  // through /proc can be spared.
  if (wanted.empty()) return false;

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only folders with all-digit names are processes; /proc also holds entries such as "net" and
    // "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended during the walk has no readable group. The empty optional compares
    // unequal to any group, so it is skipped like a stranger.
    if (process_group_of(entry.path()) != group) continue;
    std::error_code fd_ec;
    // With an error code given, a descriptor folder that may not be read or has just vanished
    // yields an empty loop instead of an exception, and the search goes on with the next process.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = fs::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) return true;
    }
  }
  return false;
}

// All or nothing: a failed request, unreadable JSON or a single entry without a text name gives an
// empty list, dropping entries already read. An empty result therefore does not prove that no
// model is installed.
std::vector<InstalledModel> list_models_detailed(uint16_t port) {
  auto body = get_body(port, "/api/tags", 1500ms);
  if (!body) return {};
  try {
    Json j = parse_json(*body);
    std::vector<InstalledModel> out;
    for (const auto& m : j.at("models")) {
      InstalledModel im;
      im.name = m.at("name").get<std::string>();
      if (const Json* s = member(m, "size")) im.size_bytes = s->get<uint64_t>();
      if (const Json* d = member(m, "modified_at")) im.modified_at = d->get<std::string>();
      out.push_back(std::move(im));
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> list_models(uint16_t port) {
  std::vector<std::string> names;
  for (auto& m : list_models_detailed(port)) names.push_back(std::move(m.name));
  return names;
}

// Asks which models are loaded and unloads them one after another, waiting for each reply, so the
// waits add up. It is best effort: without a readable list nothing is unloaded, and a request that
// fails does not keep the next model from its turn.
void unload_loaded_models(uint16_t port) {
  auto body = get_body(port, "/api/ps", 2s);
  if (!body) return;
  std::vector<std::string> names;
  try {
    Json j = parse_json(*body);
    for (const auto& m : j.at("models")) names.push_back(m.at("name").get<std::string>());
  } catch (const std::exception&) {
    return;
  }
  for (const auto& name : names) {
    Json req = Json::object();
    req["model"] = name;
    req["prompt"] = "";
    req["stream"] = false;
    // A generate request with an empty prompt and a keep-alive of zero makes Ollama drop the model
    // from memory at once instead of producing text.
    req["keep_alive"] = 0;
    http::Transfer t(local_request("POST", port, "/api/generate", req, 5s));
    if (t.start()) {
      std::string ignored;
      (void)t.read_to_end(ignored);
    }
  }
}

namespace {

// Reads the top-level members a pull line may carry without building the
// whole document: a long pull is thousands of these. A member of the wrong
// type makes the line unreadable, as a null makes it absent.
class PullLineReader final : public nlohmann::json_sax<Json> {
 public:
  // Filled while parsing and meaningful only after sax_parse has returned true and object() holds.
  // An empty optional means the member was missing or null.
  std::optional<std::string> status, error;
  std::optional<uint64_t> total, completed;

  bool null() override { return true; }
  bool boolean(bool) override { return !member_of_ours(); }
  // The parser reports negative whole numbers here and the others through number_unsigned. A
  // negative value for one of the four members rejects the line; elsewhere it is ignored.
  bool number_integer(number_integer_t v) override {
    if (depth_ != 1) return true;
    if (v < 0) return !member_of_ours();
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Depth 1 is directly inside the outermost object. In {"x":{"total":5},"total":9} the 5
    // arrives at depth 2 and is passed over, so total becomes 9.
    if (depth_ != 1) return true;
    if (key_ == "total") total = v;
    else if (key_ == "completed") completed = v;
    else if (key_ == "status" || key_ == "error") return false;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return !member_of_ours(); }
  bool string(string_t& v) override {
    if (depth_ != 1) return true;
    if (key_ == "status") status = std::move(v);
    else if (key_ == "error") error = std::move(v);
    else if (key_ == "total" || key_ == "completed") return false;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // Keys of nested objects are not stored, so key_ keeps naming the top-level member whose value
    // is being read, however deep that value goes.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse report failure instead of throwing, so a broken line costs
  // handle_pull_line no exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Tells an object from other valid JSON: for a line such as 5 or [1] the parse succeeds but this
  // stays false.
  bool object() const { return top_object_; }

 private:
  // The value being read belongs to one of the members we read.
  bool member_of_ours() const {
    return depth_ == 1 && (key_ == "status" || key_ == "error" || key_ == "total" || key_ == "completed");
  }
  bool open(bool is_object) {
    // The outermost value is judged before the depth is raised; at depth 0 there is no key yet
    // that could belong to one of our members.
    if (depth_ == 0) top_object_ = is_object;
    else if (member_of_ours()) return false;  // a list or object where a text or count belongs
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool top_object_ = false;
  std::string key_;
};

}  // namespace

// Handles one line of the pull stream. A line that is not a JSON object, or has a member of the
// wrong type, is skipped with success and leaves the outcome untouched; a line with an error text
// ends the pull. Otherwise it sends progress: {"status":"x","completed":5,"total":10} is emitted
// as label "x", 5 of 10, and missing counts go out as 0.
Status handle_pull_line(std::string_view line, const std::string& model, PullOutcome& outcome,
                        const std::function<void(const EngineProgress&)>& emit) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  PullLineReader r;
  if (!Json::sax_parse(line, &r) || !r.object()) return {};  // not a pull line
  if (r.error) return Error(fmt::format("ollama: {}", *r.error));
  emit(EngineProgress{"model", r.status.value_or(model), r.completed.value_or(0), r.total.value_or(0)});
  // The status is moved away only after the progress above has copied it. A line without a status
  // clears the last one.
  outcome.last_status = std::move(r.status);
  return {};
}

// A name without a tag also matches its ":latest" form, since Ollama lists models with their tag.
// "demo" matches "demo" and "demo:latest" but not "demo:8b"; "demo:8b" matches only itself.
bool model_listed(const std::vector<std::string>& names, const std::string& model) {
  const bool untagged = model.find(':') == std::string::npos;
  for (const auto& n : names)
    if (n == model || (untagged && n == model + ":latest")) return true;
  return false;
}

BenchmarkResult benchmark_result(std::string model, std::optional<uint64_t> first_ms, uint64_t total_ms,
                                 uint32_t count, std::string output) {
  BenchmarkResult r;
  r.model = std::move(model);
  r.total_ms = total_ms;
  // If no piece ever arrived, the whole run counts as the wait for the first one, so the span
  // below becomes zero.
  r.first_token_ms = first_ms.value_or(total_ms);
  r.token_count = count;
  r.output = std::move(output);
  if (count > 0) {
    // The rate leaves out the wait for the first piece: 60 pieces, the first after 500 ms and the
    // end at 2500 ms, give 60 * 1000 / 2000 = 30 per second. The subtraction is guarded because
    // the values are unsigned, and the divisor is at least 1 ms, so a reply that came all at once
    // does not divide by zero.
    uint64_t span = total_ms > r.first_token_ms ? total_ms - r.first_token_ms : 0;
    r.tokens_per_sec = static_cast<float>(count) * 1000.0f / static_cast<float>(std::max<uint64_t>(1, span));
  }
  return r;
}

// Picks the loaded model named by `current`, or the first in the list when that one is not loaded,
// and derives the GPU share from its sizes. It throws when "models" or a model's name is missing
// or of the wrong type; runtime_info catches that.
RuntimeInfo runtime_info_from(uint16_t port, const Json& ps, const std::optional<std::string>& current,
                              const resources::SystemInfo& sys) {
  struct Line {
    std::string name;
    uint64_t size = 0, size_vram = 0;
  };
  std::vector<Line> lines;
  for (const auto& m : ps.at("models")) {
    Line l;
    l.name = m.at("name").get<std::string>();
    if (const Json* s = member(m, "size")) l.size = s->get<uint64_t>();
    if (const Json* v = member(m, "size_vram")) l.size_vram = v->get<uint64_t>();
    lines.push_back(std::move(l));
  }
  RuntimeInfo info;
  info.port = port;
  const Line* chosen = nullptr;
  if (!lines.empty()) {
    chosen = &lines.front();
    if (current)
      for (const auto& l : lines)
        if (l.name == *current) {
          chosen = &l;
          break;
        }
  }
  if (!chosen) {
    info.gpu_mode = "idle";
    info.diagnostic = "No model loaded. Run Warm up or Test to measure the real runtime.";
    return info;
  }
  info.model = chosen->name;
  info.size_vram = chosen->size_vram;
  info.size = chosen->size;
  info.on_gpu = chosen->size_vram > 0;
  uint64_t raw = 0;
  if (chosen->size > 0) {
    // Multiplying before dividing keeps whole percents: 6800 of 8000 gives 680000 / 8000 = 85. A
    // VRAM size too large to multiply is capped at the maximum instead of wrapping round to a
    // small number.
    uint64_t scaled = chosen->size_vram > UINT64_MAX / 100 ? UINT64_MAX : chosen->size_vram * 100;
    raw = scaled / chosen->size;
  }
  // The share can pass 100 when the reported VRAM size exceeds the total size; capping it keeps
  // the narrowing to eight bits exact.
  info.gpu_percent = static_cast<uint8_t>(std::min<uint64_t>(raw, 100));
  // From 85 percent up the model counts as fully on the GPU, so 6800 of 8000 is "gpu" and 6000 of
  // 8000, 75 percent, is "partial". A share below one whole percent rounds down to 0 and reads as
  // "cpu", while on_gpu is already true from the first byte.
  info.gpu_mode = raw >= 85 ? "gpu" : info.gpu_percent > 0 ? "partial" : "cpu";
  const float free_gb = static_cast<float>(sys.vram_available_mb) * (1.0f / 1024.0f);
  const float total_gb = static_cast<float>(sys.vram_mb) * (1.0f / 1024.0f);
  if (info.gpu_mode == "gpu") {
    info.diagnostic = fmt::format("Actual GPU use: {}% of the model is in VRAM.", info.gpu_percent);
  } else if (info.gpu_mode == "partial") {
    info.diagnostic = fmt::format(
        "Partial offload: {}% in VRAM and the rest in RAM/CPU. Free VRAM: {:.1f}/{:.1f} GB. Close apps using the GPU "
        "or pick a smaller tag.",
        info.gpu_percent, free_gb, total_gb);
  } else {
    info.diagnostic = fmt::format(
        "Actual CPU use: Ollama has not placed any weights in VRAM. Free VRAM: {:.1f}/{:.1f} GB. Check open apps, GPU "
        "drivers and the Ollama runtime.",
        free_gb, total_gb);
  }
  return info;
}

// Translates the kernel's machine name into the one used in the release's file names. Any other
// machine is an error, so the installer stops before it looks up a release.
Result<std::string> linux_arch(std::string_view machine) {
  if (machine == "x86_64") return std::string("amd64");
  if (machine == "aarch64") return std::string("arm64");
  return Error(fmt::format("no Ollama build for this processor: {}", machine));
}

std::string_view kind_text(ArchiveKind k) { return k == ArchiveKind::TarZst ? "tar.zst" : "tgz"; }

// Chooses the archive by exact file name. It throws when the metadata lacks an expected member,
// and the caller must catch that, as release_asset does.
Result<ReleaseAsset> pick_release_asset(const Json& release, const std::string& arch) {
  const std::string zst = fmt::format("ollama-linux-{}.tar.zst", arch);
  const std::string tgz = fmt::format("ollama-linux-{}.tgz", arch);
  const Json* found = nullptr;
  ArchiveKind kind = ArchiveKind::TarZst;
  // The outer loop runs over the wanted names, so the zst archive wins wherever it stands in the
  // release; the tgz is taken only when there is no zst at all.
  for (const std::string* want : {&zst, &tgz}) {
    for (const auto& a : release.at("assets")) {
      if (a.at("name").get<std::string>() == *want) {
        found = &a;
        break;
      }
    }
    if (found) {
      kind = want == &zst ? ArchiveKind::TarZst : ArchiveKind::Tgz;
      break;
    }
  }
  if (!found) return Error(fmt::format("la release actual de Ollama no contiene {}", zst));
  ReleaseAsset asset;
  asset.kind = kind;
  asset.url = found->at("browser_download_url").get<std::string>();
  const Json* digest = member(*found, "digest");
  // Without a published digest there is nothing to compare the download with, so the asset is
  // refused here, before any of it is fetched.
  if (!digest || !digest->is_string() || !digest->get<std::string>().starts_with("sha256:"))
    return Error("GitHub did not publish the engine SHA-256 for Linux");
  // Cuts off the seven characters of "sha256:" and keeps the hexadecimal digits, the form the
  // installer compares.
  asset.digest = digest->get<std::string>().substr(7);
  return asset;
}

}  // namespace local_engine

// ---- the own runtime: child and output relay ----

// Relays the child's standard output and error to ours, line by line, as
// "[ollama] {line}". Invalid bytes are replaced and reading goes on, so the
// pipes never fill up and block the runtime.
class LocalEngine::OutputRelay {
 public:
  OutputRelay(UniqueFd out, UniqueFd err) {
    UniqueFd wake_r;
    int fds[2];
    // The pair is only a way to interrupt the poll: the thread holds one end, the relay the other.
    // If it cannot be made, wake_w_ stays empty and the destructor takes the detach path.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      wake_r = UniqueFd(fds[0]);
      wake_w_ = UniqueFd(fds[1]);
    }
    // The thread owns everything it reads, so that it may outlive the relay.
    thread_ = std::thread([o = std::move(out), e = std::move(err), w = std::move(wake_r)]() mutable {
      run(std::move(o), std::move(e), std::move(w));
    });
  }
  ~OutputRelay() {
    if (!thread_.joinable()) return;
    if (!wake_w_) {
      thread_.detach();  // cannot be woken: it ends with the pipes
      return;
    }
    // Refused only when the thread has already let go of its end.
    (void)::send(wake_w_.get(), "x", 1, MSG_NOSIGNAL);
    // The byte must go out before the join: the thread waits in poll without a time limit and
    // would otherwise not return while the child keeps its pipes open.
    thread_.join();
  }

 private:
  static void run(UniqueFd out, UniqueFd err, UniqueFd wake) {
    UniqueFd* fds[2] = {&out, &err};
    std::string pending[2];
    char buf[4096];
    for (;;) {
      // The poll set is rebuilt each round from the pipes still open, with the wake socket last.
      // `which` maps a stream to its slot: once standard output is closed, standard error sits in
      // slot 0, the wake socket in slot 1, and which[0] is -1.
      pollfd p[3];
      int n = 0;
      int which[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (*fds[i]) {
          p[n] = {fds[i]->get(), POLLIN, 0};
          which[i] = n++;
        }
      }
      if (n == 0) return;
      p[n] = {wake.get(), POLLIN, 0};
      if (::poll(p, static_cast<nfds_t>(n + 1), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const bool stopping = p[n].revents != 0;
      for (int i = 0; i < 2; ++i) {
        if (which[i] < 0) continue;
        if (stopping) {
          // What the child wrote before it ended still goes out; a helper
          // that keeps the pipe open must not hold the stop up.
          ::fcntl(fds[i]->get(), F_SETFL, O_NONBLOCK);
        } else if (p[which[i]].revents == 0) {
          continue;
        }
        for (;;) {
          // While running, the pipe is still blocking. This returns because poll has just reported
          // the stream ready, and the single read per round below keeps it so: a second one could
          // wait and starve the other stream.
          ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            // At the end of the stream, or when stopping with nothing left to read, an unfinished
            // last line is still printed. Only a true end closes the pipe and takes it out of
            // later rounds.
            if (got == 0 || stopping) {
              if (!pending[i].empty()) emit(std::exchange(pending[i], {}));
              if (got == 0) fds[i]->reset();
            }
            break;
          }
          pending[i].append(buf, static_cast<size_t>(got));
          size_t nl;
          while ((nl = pending[i].find('\n')) != std::string::npos) {
            std::string line = pending[i].substr(0, nl);
            pending[i].erase(0, nl + 1);
            emit(line);
          }
          // Output without line breaks goes out in pieces rather than piling up.
          if (pending[i].size() > kMaxLine) emit(std::exchange(pending[i], {}));
          // When stopping, the pipe no longer blocks, so reading goes on until it is empty or
          // closed.
          if (!stopping) break;
        }
      }
      if (stopping) return;
    }
  }
  static void emit(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cerr << fmt::format("[ollama] {}\n", text::utf8_lossy(line)) << std::flush;
  }

  // The limit in bytes for text still without a line break. It is checked after each read of at
  // most 4096 bytes, so a piece holds at most 65536 + 4096 = 69632 bytes.
  static constexpr size_t kMaxLine = 64 * 1024;
  UniqueFd wake_w_;
  std::thread thread_;
};

struct LocalEngine::OwnRuntime {
  // Members are destroyed in reverse order, so the relay's thread is stopped and joined before the
  // child object goes.
  ChildProcess child;
  std::unique_ptr<OutputRelay> relay;
};

namespace local_engine {

// Decides by name alone, in any letter case: the two prefixes and the four endings are kept from
// the child. "Example_Api_Key" is withheld for its ending and "SONVALE_OLLAMA_PORT" for its
// prefix, while PATH or HOME passes. A new setting that holds a credential needs a name that
// matches here, or the runtime inherits it.
bool withheld_from_runtime(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view own : {"sonvale_", "orvessa_"})
    if (lower.starts_with(own)) return true;
  for (std::string_view secret : {"_api_key", "_token", "_secret", "_password"})
    if (std::string_view(lower).ends_with(secret)) return true;
  return false;
}

std::vector<std::string> withheld_variables() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    if (withheld_from_runtime(name)) out.emplace_back(name);
  }
  return out;
}

}  // namespace local_engine

// ---- LocalEngine ----

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(environment::Name name, std::string fallback) {
  const char* v = environment::get(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads back which one.
// The probe socket closes on return, which leaves the port for the runtime to bind but does not
// reserve it.
Result<uint16_t> free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Error(fmt::format("bind probe: {}", fs_util::errno_text(errno)));
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Error(fmt::format("local_addr: {}", fs_util::errno_text(errno)));
  return ntohs(a.sin_port);
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// An interrupt for a streamed transfer: the caller's stop, or no byte for
// `limit`. `touch` is called whenever bytes arrive.
class StallWatch {
 public:
  StallWatch(std::chrono::milliseconds limit, std::stop_token stop) : limit_(limit), stop_(std::move(stop)) {}
  void touch() { last_ = std::chrono::steady_clock::now(); }
  // The returned function points at this object, so the StallWatch must outlive the transfer that
  // holds it. Declaring it before the transfer ensures that.
  std::function<bool()> interrupt() {
    return [this] {
      if (stop_.stop_requested()) return true;
      if (std::chrono::steady_clock::now() - last_ > limit_) {
        // Remembered so that `describe` can name the silence as the cause. After a stop request it
        // stays false and the transfer's own message is used.
        stalled_ = true;
        return true;
      }
      return false;
    };
  }
  // What a failed read means, as text.
  std::string describe(const http::Transfer& t) const {
    if (stalled_) return fmt::format("no data received for {} s", limit_.count() / 1000);
    return t.failure() ? t.failure()->message : "unknown error";
  }

 private:
  std::chrono::milliseconds limit_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool stalled_ = false;
};

}  // namespace

LocalEngine::Params LocalEngine::default_params() {
  Params p;
  if (const char* v = environment::get("SONVALE_OLLAMA_PORT"); v != nullptr && *v != '\0') {
    try {
      int port = std::stoi(v);
      // Zero and values above 65535 are ignored like text that is no number: "0", "70000" and
      // "abc" all leave the default port in place.
      if (port > 0 && port < 65536) p.adoption_port = static_cast<uint16_t>(port);
    } catch (const std::exception&) {
    }
  }
  // Trailing slashes are removed next because the release lookup appends a path that begins with
  // one.
  p.github_api_base = env_or("SONVALE_GITHUB_API_BASE", "https://api.github.com");
  while (!p.github_api_base.empty() && p.github_api_base.back() == '/') p.github_api_base.pop_back();
  p.system_places = local_engine::default_system_places();
  return p;
}

// system_ and registry_ read the member params_, since the argument has already been moved from.
// This needs params_ to be declared before both in the class.
LocalEngine::LocalEngine(Params params)
    : params_(std::move(params)), system_(params_.system_places), registry_(params_.registry) {}

LocalEngine::~LocalEngine() = default;

// Returns the port as last recorded, without a look at whether the process behind it still lives;
// live_port makes that check. The outer optional tells whether the state could be read, the inner
// one whether a port is known.
std::optional<uint16_t> LocalEngine::port() const {
  auto r = inner_.read([](const Inner& in) { return in.port; });
  return r ? *r : std::nullopt;
}

void LocalEngine::set_current_model(std::string model) {
  (void)inner_.with([&](Inner& in) { in.current_model = std::move(model); });
}

// The known port, after forgetting an own runtime that ended by itself.
std::optional<uint16_t> LocalEngine::live_port() {
  // Declared outside the locked section so that the ended runtime is destroyed after it:
  // destroying it joins the relay's thread, which should not happen while others wait for inner_.
  std::shared_ptr<OwnRuntime> dead;
  auto r = inner_.with([&](Inner& in) -> std::optional<uint16_t> {
    // Only a runtime of our own can be found dead here. An adopted service has no child, so its
    // port stays recorded.
    if (in.child && in.child->child.try_wait()) {
      dead = std::move(in.child);
      in.port.reset();
    }
    return in.port;
  });
  if (dead) std::cerr << "[engine] the runtime ended by itself\n";
  return r ? *r : std::nullopt;
}

Result<uint16_t> LocalEngine::start(App& app) {
  // Starts run one at a time. The port must be looked up again under this lock: a caller that
  // waited here then finds the runtime the first one started, instead of launching a second.
  std::lock_guard serial(start_mu_);
  if (auto p = live_port()) return *p;

  // Adoption comes before the search for an executable, so a running service is used even when
  // nothing is installed in a known place. Only the port is recorded, so stop will unload that
  // service's models but end no process.
  if (auto adopted = local_engine::system_service_port(params_.adoption_port)) {
    (void)inner_.with([&](Inner& in) { in.port = *adopted; });
    app.events().emit("engine:status", "adopted");
    return *adopted;
  }
  auto found = local_engine::resolve_engine_exe(system_);
  if (!found) return Error("engine not installed");
  auto exe = local_engine::launch_path(*found);
  if (!exe) return exe.error();
  // A fixed port from the parameters is used as given; 0 means any free one.
  auto port = params_.own_port != 0 ? Result<uint16_t>(params_.own_port) : free_loopback_port();
  if (!port) return port.error();
  auto models = local_engine::models_dir();
  if (!models) return models.error();

  ChildSpec spec;
  spec.program = exe->string();
  spec.args = {"serve"};
  spec.out = ChildSpec::Stdio::Pipe;
  spec.err = ChildSpec::Stdio::Pipe;
  spec.nonblocking = false;  // the relay waits in poll and reads what is there
  // The child gets the port chosen above, which the readiness loop then asks, and the program's
  // own model folder. One loaded model and one request at a time keep its memory use down.
  spec.env = child_environment(local_engine::withheld_variables(),
                               {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", *port)},
                                {"OLLAMA_MODELS", text::path_text(*models)},
                                {"OLLAMA_MAX_LOADED_MODELS", "1"},
                                {"OLLAMA_NUM_PARALLEL", "1"}});
  auto spawned = spawner_.spawn(spec);
  if (!spawned) return Error(fmt::format("spawn: {}", spawned.error().text()));
  auto own = std::make_shared<OwnRuntime>();
  own->child = std::move(*spawned);
  // The relay takes the pipes before the wait for readiness begins. A runtime that writes a lot
  // while starting would otherwise fill a pipe nobody reads and never become ready.
  own->relay = std::make_unique<OutputRelay>(std::move(own->child.out()), std::move(own->child.err()));

  bool ready = false;
  for (int i = 0; i < params_.ready_tries && !ready; ++i) {
    // Each try needs both a 2xx reply and a listening socket held by the child's process group;
    // the child's pid is passed as the group's id, so the child must lead its own group. Where
    // /proc gives no answer, the reply alone is enough.
    http::Transfer t(local_engine::local_request("GET", *port, "/api/tags", std::nullopt, params_.ready_timeout));
    // An answer counts only from our own runtime's socket: another program
    // may have taken the port between our choice of it and the runtime's bind.
    if (t.start() && local_engine::is_2xx(t.status()) &&
        local_engine::port_listened_by_group(*port, own->child.pid()).value_or(true)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(params_.ready_pause);
  }
  if (!ready) {
    // Nothing has been stored in inner_ yet, so after this kill the engine counts as stopped and a
    // later start begins afresh.
    own->child.kill();
    return Error("engine did not become ready in 15 s");
  }
  (void)inner_.with([&](Inner& in) {
    // Child and port are stored in one locked step and only once the runtime answers, so no other
    // caller sees a port that is not ready or a child without its port.
    in.child = std::move(own);
    in.port = *port;
  });
  app.events().emit("engine:status", "running");
  return *port;
}

void LocalEngine::stop() {
  std::optional<uint16_t> port;
  std::shared_ptr<OwnRuntime> child;
  (void)inner_.with([&](Inner& in) {
    // The state is taken out under the lock and the slow work follows outside it. A second stop
    // finds neither port nor child and does nothing.
    port = std::exchange(in.port, std::nullopt);
    in.current_model.reset();
    child = std::move(in.child);
  });
  // This has to come before the child is ended, while the runtime can still answer.
  if (port) local_engine::unload_loaded_models(*port);
  if (child) {
    // SIGTERM first: the runtime ends its model runners itself; SIGKILL
    // alone would leave them behind.
    child->child.terminate(params_.stop_grace);
    // The relay goes after the child, so that what the runtime printed while shutting down is
    // still passed on.
    child->relay.reset();
  }
}

// Reports running, installed or not installed, in that order of preference. It is not a pure
// query: it may forget a runtime that has ended, or adopt a service.
Json LocalEngine::status() {
  auto model = inner_.read([](const Inner& in) { return in.current_model; });
  std::optional<std::string> current = model ? *model : std::nullopt;
  auto running = [&](uint16_t port) {
    Json j = Json::object();
    j["state"] = "running";
    j["port"] = port;
    j["model"] = current ? Json(*current) : Json(nullptr);
    j["models"] = local_engine::list_models(port);
    return j;
  };
  if (auto p = live_port()) return running(*p);
  if (auto adopted = local_engine::system_service_port(params_.adoption_port)) {
    Json j = running(*adopted);
    (void)inner_.with([&](Inner& in) { in.port = *adopted; });
    return j;
  }
  if (local_engine::is_installed(system_)) {
    Json j = Json::object();
    j["state"] = "installed";
    j["models"] = Json::array();
    return j;
  }
  Json j = Json::object();
  j["state"] = "notInstalled";
  return j;
}

// A known port is returned without taking the start lock, so ordinary operations queue there only
// when the engine has to be started.
Result<uint16_t> LocalEngine::known_port_or_start(App& app) {
  if (auto p = live_port()) return *p;
  return start(app);
}

Result<std::vector<InstalledModel>> LocalEngine::installed_models(App& app) {
  auto port = known_port_or_start(app);
  if (!port) return port.error();
  // A list that could not be fetched comes back empty and as a success; only a failed start is
  // reported as an error.
  return local_engine::list_models_detailed(*port);
}

// ---- model operations ----

Status LocalEngine::pull_model(App& app, const std::string& model) {
  auto port = known_port_or_start(app);
  if (!port) return port.error();
  auto job = jobs_.start("pull:" + model, JobRegistry::IfRunning::Allow);
  if (!job) return job.error();

  Json body = Json::object();
  body["name"] = model;
  body["stream"] = true;
  // A pull is bounded by silence, not by its whole length: a large model may take long as long as
  // bytes keep coming. The job's stop token ends it through the same interrupt.
  StallWatch watch(params_.stall_timeout, job->stop_token());
  http::Transfer t(local_engine::local_request("POST", *port, "/api/pull", body, 0ms), watch.interrupt());
  if (!t.start()) return Error(fmt::format("pull init: {}", watch.describe(t)));
  if (!local_engine::is_2xx(t.status()))
    return Error(fmt::format("pull http {}: {}", http::status_text(t.status()), local_engine::error_body(t)));

  auto& events = app.events();
  auto emit = [&events](const EngineProgress& p) { emit_progress(events, "engine:model-progress", p.to_json()); };
  local_engine::PullOutcome outcome;
  sse::LineBuffer lines;  // a last line without its line feed is never handled
  std::vector<std::string> batch;
  std::string chunk;
  for (;;) {
    // The clock restarts just before each wait, so time spent on the previous lines is not counted
    // as silence.
    watch.touch();
    if (!t.next_chunk(chunk)) {
      if (t.failure()) return Error(fmt::format("chunk: {}", watch.describe(t)));
      break;
    }
    lines.push(chunk, batch);
    for (const auto& line : batch) SONVALE_TRY(local_engine::handle_pull_line(line, model, outcome, emit));
  }
  // The end of the stream is not taken as proof. The runtime is asked for its list, and only a
  // model found there becomes the current one.
  if (!local_engine::model_listed(local_engine::list_models(*port), model))
    return Error(fmt::format("pull finished but the model does not appear installed (last status: {})",
                             outcome.last_status.value_or("desconocido")));
  set_current_model(model);
  emit(EngineProgress{"model", "instalado", 1, 1});
  return {};
}

Status LocalEngine::delete_model(App& app, const std::string& model) {
  auto port = known_port_or_start(app);
  if (!port) return port.error();
  Json body = Json::object();
  body["name"] = model;
  http::Transfer t(local_engine::local_request("DELETE", *port, "/api/delete", body, 15s));
  if (!t.start()) return Error(fmt::format("delete http: {}", local_engine::failure_text(t)));
  if (!local_engine::is_2xx(t.status()))
    return Error(fmt::format("delete http {}: {}", http::status_text(t.status()), local_engine::error_body(t)));
  (void)inner_.with([&](Inner& in) {
    // Forgotten only if it is the deleted one; otherwise status would go on naming a model that is
    // gone.
    if (in.current_model && *in.current_model == model) in.current_model.reset();
  });
  return {};
}

// Loads the model by having it produce a single token, and asks the runtime to keep it in memory
// for 30 minutes. The engine is not started for this. The reply's text is not needed, so only its
// status is looked at before the model becomes current.
Status LocalEngine::warmup(const std::string& model) {
  auto port = this->port();
  if (!port) return Error("engine not running");
  Json options = Json::object();
  options["num_predict"] = 1;
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = "ok";
  body["stream"] = false;
  body["think"] = false;
  body["keep_alive"] = "30m";
  body["options"] = std::move(options);
  http::Transfer t(local_engine::local_request("POST", *port, "/api/generate", body, 120s));
  if (!t.start()) return Error(fmt::format("warmup http: {}", local_engine::failure_text(t)));
  if (t.status() >= 400 && t.status() <= 599) return Error(fmt::format("warmup status: {}", http::status_text(t.status())));
  set_current_model(model);
  return {};
}

// One short, unstreamed answer of at most 32 tokens. Unlike warmup and benchmark it leaves the
// current model as it was.
Result<std::string> LocalEngine::complete(const std::string& model, const std::string& prompt) {
  auto port = this->port();
  if (!port) return Error("engine not running");
  Json options = Json::object();
  options["temperature"] = 0.2;
  options["num_predict"] = 32;
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["stream"] = false;
  body["think"] = false;
  body["options"] = std::move(options);
  http::Transfer t(local_engine::local_request("POST", *port, "/api/generate", body, 20s));
  if (!t.start()) return Error(fmt::format("gen http: {}", local_engine::failure_text(t)));
  if (t.status() >= 400 && t.status() <= 599) return Error(fmt::format("gen status: {}", http::status_text(t.status())));
  std::string reply;
  if (!t.read_to_end(reply)) return Error(fmt::format("gen parse: {}", local_engine::failure_text(t)));
  try {
    Json j = parse_json(reply);
    // A reply without a text in "response" throws here and is reported as a parse error, the same
    // as broken JSON.
    return j.at("response").get<std::string>();
  } catch (const std::exception& e) {
    return Error(fmt::format("gen parse: {}", e.what()));
  }
}

Result<BenchmarkResult> LocalEngine::benchmark(App& app, const std::string& model) {
  auto port = known_port_or_start(app);
  if (!port) return port.error();
  Json options = Json::object();
  options["temperature"] = 0.4;
  options["num_predict"] = 180;
  Json body = Json::object();
  body["model"] = model;
  body["system"] =
      "You are Tavrel, a meeting copilot. Always answer in the language of the question. Return 2 one-line bullets "
      "with phrases ready to say. Nothing else.";
  body["prompt"] =
      "A customer just asked: 'why should we choose your product over competitor X?'. Give me 2 concrete answers I "
      "can say right now.";
  body["stream"] = true;
  body["think"] = false;
  body["keep_alive"] = "30m";
  body["options"] = std::move(options);

  auto request = local_engine::local_request("POST", *port, "/api/generate", body, 120s);
  // The clock starts before the connection is made, so the time to the first token includes
  // loading the model if it was not in memory.
  const auto t0 = std::chrono::steady_clock::now();
  http::Transfer t(std::move(request));
  if (!t.start()) return Error(fmt::format("benchmark http: {}", local_engine::failure_text(t)));
  if (!local_engine::is_2xx(t.status()))
    return Error(fmt::format("benchmark http {}: {}", http::status_text(t.status()), local_engine::error_body(t)));

  std::optional<uint64_t> first_ms;
  uint32_t count = 0;
  std::string output;
  sse::LineBuffer lines;
  // Lines after the one that says "done" wait for the next piece of the body.
  std::deque<std::string> pending;
  std::string chunk;
  for (;;) {
    if (!t.next_chunk(chunk)) {
      if (t.failure()) return Error(fmt::format("chunk: {}", local_engine::failure_text(t)));
      break;
    }
    for (auto& line : lines.push(chunk)) pending.push_back(std::move(line));
    while (!pending.empty()) {
      const std::string line = std::move(pending.front());
      pending.pop_front();
      std::string piece;
      bool done = false;
      try {
        Json j = parse_json(line);
        if (!j.is_object()) continue;
        // An error line ends the benchmark. If the error is not a text, reading it throws and the
        // line is skipped like any unreadable one.
        if (const Json* e = member(j, "error")) return Error(e->get<std::string>());
        std::string response, thinking;
        if (const Json* r = member(j, "response")) response = r->get<std::string>();
        if (const Json* th = member(j, "thinking")) thinking = th->get<std::string>();
        if (const Json* d = member(j, "done")) done = d->get<bool>();
        // Thinking text stands in when a line has no answer text, so a model that thinks first is
        // timed from its first thought.
        piece = !response.empty() ? response : thinking;
      } catch (const std::exception&) {
        continue;
      }
      if (!piece.empty()) {
        if (!first_ms) first_ms = elapsed_ms(t0);
        output += piece;
        // Each line with text counts as one token, so token_count is the number of pieces
        // received.
        ++count;
      }
      // Leaves only the inner loop. The body is still read to its end, and the total time is taken
      // after that.
      if (done) break;
    }
  }
  const uint64_t total = elapsed_ms(t0);
  auto result = local_engine::benchmark_result(model, first_ms, total, count, std::move(output));
  set_current_model(model);
  return result;
}

Result<RuntimeInfo> LocalEngine::runtime_info() {
  auto port = this->port();
  if (!port) return Error("engine not running");
  http::Transfer t(local_engine::local_request("GET", *port, "/api/ps", std::nullopt, 3s));
  if (!t.start()) return Error(fmt::format("ps http: {}", local_engine::failure_text(t)));
  std::string body;
  if (!t.read_to_end(body)) return Error(fmt::format("ps parse: {}", local_engine::failure_text(t)));
  Json ps;
  try {
    ps = parse_json(body);
    auto current = inner_.read([](const Inner& in) { return in.current_model; });
    // The recorded model is only a preference here: if it is not loaded, another loaded one is
    // described. Member errors thrown inside the call end in the same parse error as broken JSON.
    return local_engine::runtime_info_from(*port, ps, current ? *current : std::nullopt, memory_.system_info());
  } catch (const std::exception& e) {
    return Error(fmt::format("ps parse: {}", e.what()));
  }
}

Result<std::vector<registry::RankedRegistryEntry>> LocalEngine::ranked_registry(std::optional<uint32_t> vram_override_mb,
                                                                                bool force_refresh) {
  auto entries = registry_.fetch_registry(force_refresh);
  if (!entries) return entries.error();
  auto sys = memory_.system_info();
  // Ranking uses the total RAM but the VRAM available at this moment, so the same registry can
  // rank differently from call to call. The override is handed on beside the measured value.
  return registry::rank_registry_entries(*entries, sys.total_ram_mb, sys.vram_available_mb, vram_override_mb);
}

void LocalEngine::add_shutdown_steps(ShutdownCoordinator& coordinator) {
  jobs_.add_shutdown_step(coordinator);
  // The step keeps a pointer to this engine, which must therefore still exist when the coordinator
  // runs it.
  coordinator.add(ShutdownCoordinator::Step::LocalEngine, [this] { stop(); });
}

}  // namespace sonvale::ai
