// The wiki navigator must add next to nothing to what the Quillnest server
// itself costs:
// - a warm run (3 finds, 3 greps, 4 reads) against the fake server, beside a
//   bare pipe client that sends the very same lines to the same server and
//   reads one line back for each (`overhead_per_call_ms`, goal < 0.2);
// - one 2 MiB reply line read and parsed by the session, beside a plain
//   `nlohmann::json::parse` of the same text (`ratio`, goal >= 0.8); the
//   session's time includes the line's way through the pipe from a Node
//   feeder that has it ready;
// - the cold start (spawn, handshake and one empty find), beside starting
//   `node -e 0` (`ratio`, goal <= 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai/wiki/mcp_session.h"
#include "ai/wiki/wiki_navigator.h"
#include "ai/wiki_fixture.h"
#include "support/temp_home.h"

namespace {

using namespace sonvale;
using namespace sonvale::ai;
using namespace sonvale::ai::wiki_navigator;
using BenchClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(BenchClock::time_point t) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t).count();
}

// Three finds (13 words, no question), three grep patterns, four pages.
const std::string kQuery = "revisamos el plan Premium2024 con SalesForce y la API Q3 para el cliente";

std::unique_ptr<sonvale::testing::QuillnestProject> bench_project(const fs::path& root) {
  auto p = std::make_unique<sonvale::testing::QuillnestProject>(root);
  p->page("domains/sales/premium.md", "# Premium\n\nEl plan Premium2024 para el cliente.\n");
  p->page("domains/sales/crm.md", "# CRM\n\nSalesForce guarda cada cliente.\n");
  p->page("domains/tech/api.md", "# API\n\nLa API publica los datos del trimestre Q3.\n");
  p->page("domains/tech/sync.md", "# Sync\n\nSalesForce y la API se sincronizan.\n");
  p->page("domains/ops/review.md", "# Review\n\nRevisamos el plan con el cliente cada mes.\n");
  return p;
}

ChildSpec node_spec(const std::string& script, const fs::path& cwd) {
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  spec.args = {"node", "-e", script};
  spec.cwd = cwd;
  spec.env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  spec.in = spec.out = ChildSpec::Stdio::Pipe;
  spec.err = ChildSpec::Stdio::Discard;
  return spec;
}

// Writes `line` and a line feed, then reads up to the next line feed: the
// least any client can do.
void bare_exchange(ChildProcess& child, const std::string& line, std::string& scratch) {
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write_to_pipe(child.in().get(), out.data() + off, out.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else {
      pollfd p{child.in().get(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
  scratch.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(child.out().get(), buf, sizeof buf);
    if (n > 0) {
      scratch.append(buf, static_cast<size_t>(n));
      if (buf[n - 1] == '\n') return;
    } else if (n == 0) {
      return;
    } else {
      pollfd p{child.out().get(), POLLIN, 0};
      ::poll(&p, 1, 1000);
    }
  }
}

void BM_WikiWarmRunOverhead(benchmark::State& state) {
  sonvale::testing::TempHome home;
  auto p = bench_project(fs::canonical(home.root()) / "p");
  const fs::path linked = p->wiki() / "domains";
  WikiNavigatorState nav;
  auto first = nav.navigate_with_progress(linked, "k", kQuery, {});
  if (!first || first->tool_steps.size() != 10) {
    state.SkipWithError(first ? "the run did not make 10 calls" : first.error().text().c_str());
    return;
  }
  // The lines of one warm run, replayed by the bare client to its own server.
  auto lines = p->received();
  std::vector<std::string> calls(lines.end() - 10, lines.end());
  ChildLauncher launcher;
  ChildSpec spec = node_spec("", p->root());
  spec.args = {"node", p->launcher().string(), "mcp/server.js"};
  spec.env.push_back("QUILLNEST_PROJECT_DIR=" + p->root().string());
  auto bare = launcher.spawn(spec);
  if (!bare) {
    state.SkipWithError(bare.error().text().c_str());
    return;
  }
  std::string scratch;
  bare_exchange(*bare, lines[0], scratch);  // initialize
  bare_exchange(*bare, lines[2], scratch);  // tools/list (the notification has no answer)

  double nav_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    auto t = BenchClock::now();
    auto r = nav.navigate_with_progress(linked, "k", kQuery, {});
    nav_ms += ms_since(t);
    benchmark::DoNotOptimize(r);
    t = BenchClock::now();
    for (const auto& c : calls) bare_exchange(*bare, c, scratch);
    bare_ms += ms_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["run_ms"] = nav_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["overhead_per_call_ms"] = (nav_ms - bare_ms) / n / 10.0;
}
BENCHMARK(BM_WikiWarmRunOverhead)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_WikiReplyLine2MiB(benchmark::State& state) {
  sonvale::testing::TempHome home;
  // A tool result as wide as the line cap allows: many hits, as escaped text.
  SortedJson matches = SortedJson::array();
  SortedJson reply;
  std::string line;
  for (int i = 0;; ++i) {
    matches.push_back({{"id", "domains/page" + std::to_string(i)},
                       {"title", "Page \"" + std::to_string(i) + "\""},
                       {"snippet", "El plan Premium2024 para el cliente número " + std::to_string(i)},
                       {"score", 1.0 / (i + 1)}});
    if (i % 100 != 0) continue;
    reply = {{"id", 7},
             {"jsonrpc", "2.0"},
             {"result", {{"content", {{{"type", "text"}, {"text", SortedJson{{"matches", matches}}.dump()}}}}}}};
    std::string next = reply.dump();
    if (next.size() > kMaxReplyLine) break;
    line = std::move(next);
  }
  const fs::path file = home.root() / "reply.json";
  sonvale::testing::write_text(file, line + "\n");

  // A feeder that answers every line it reads with the prepared reply.
  ChildLauncher launcher;
  ChildSpec spec = node_spec(
      "const b=require('fs').readFileSync(process.argv[1]);"
      "process.stdin.on('data',d=>{for(const c of d)if(c===10)process.stdout.write(b)})",
      home.root());
  spec.args.push_back(file.string());  // the script's process.argv[1]
  auto feeder = launcher.spawn(spec);
  if (!feeder) {
    state.SkipWithError(feeder.error().text().c_str());
    return;
  }
  ::fcntl(feeder->out().get(), F_SETPIPE_SZ, 1 << 20);  // as the navigator does for its servers
  McpSession session(std::move(*feeder));
  Interrupt interrupt(Abandon{}, {});

  double session_ms = 0, parse_ms = 0;
  for (auto _ : state) {
    auto t = BenchClock::now();
    auto r = session.request("tools/call", SortedJson::object(), 7, interrupt);
    session_ms += ms_since(t);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    t = BenchClock::now();
    auto plain = nlohmann::json::parse(line);
    parse_ms += ms_since(t);
    benchmark::DoNotOptimize(plain);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.counters["session_ms"] = session_ms / n;
  state.counters["parse_ms"] = parse_ms / n;
  state.counters["ratio"] = parse_ms / session_ms;
}
BENCHMARK(BM_WikiReplyLine2MiB)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_WikiColdStart(benchmark::State& state) {
  sonvale::testing::TempHome home;
  auto p = bench_project(fs::canonical(home.root()) / "p");
  const fs::path linked = p->wiki() / "domains";
  WikiNavigatorState nav;
  ChildLauncher launcher;
  double cold_ms = 0, node_ms = 0;
  int key = 0;
  for (auto _ : state) {
    // A new key starts a new server; one word gives one find and no grep.
    auto t = BenchClock::now();
    auto r = nav.navigate_with_progress(linked, std::to_string(key++), "nada", {});
    cold_ms += ms_since(t);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    t = BenchClock::now();
    auto bare = launcher.spawn(node_spec("0", home.root()));
    if (bare) bare->wait_for(std::chrono::seconds(20));
    node_ms += ms_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cold_ms"] = cold_ms / n;
  state.counters["node_e_0_ms"] = node_ms / n;
  state.counters["ratio"] = cold_ms / node_ms;
}
BENCHMARK(BM_WikiColdStart)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
