// Shared helpers of the provider-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ai/provider.h"
#include "ai/stream.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace sonvale::ai {

inline void PrintTo(const StreamEvent& e, std::ostream* os) {
  switch (e.kind) {
    case StreamEvent::Kind::Delta: *os << "Delta(" << e.text << ")"; break;
    case StreamEvent::Kind::Done: *os << "Done"; break;
    case StreamEvent::Kind::Error: *os << "Error(" << e.text << ")"; break;
  }
}

}  // namespace sonvale::ai

namespace sonvale::ai::testutil {

using Events = std::vector<StreamEvent>;

using ScopedEnv = ::sonvale::testing::ScopedEnv;

inline StreamEvent D(std::string t) { return StreamEvent::delta(std::move(t)); }
inline StreamEvent Done() { return StreamEvent::done(); }
inline StreamEvent E(std::string t) { return StreamEvent::error(std::move(t)); }

inline ChatRequest sample_request() { return ChatRequest{"You are terse.", "Say hi", 300, 0.2f}; }

struct Outcome {
  Events events;
  Status result;
  std::string result_text() const { return result ? std::string("<ok>") : result.error().text(); }
};

// Runs one call on this thread with a channel big enough for every event,
// holding the cancel sender until the call is over.
inline Outcome run(const LlmProvider& p, ChatRequest req = sample_request(), const Abandon& abandon = {}) {
  auto [tx, rx] = make_channel<StreamEvent>(4096);
  auto [cancel_tx, cancel_rx] = make_oneshot();
  Outcome o;
  o.result = p.stream_chat(std::move(req), std::move(tx), std::move(cancel_rx), abandon);
  while (auto ev = rx.recv()) o.events.push_back(std::move(*ev));
  return o;
}

inline Outcome run(const ProviderConfig& cfg, ChatRequest req = sample_request()) {
  return run(*provider::build_provider(cfg), std::move(req));
}

// Feeds lines to a format's line reader; returns the events and whether a
// line ended the answer (and at which index).
struct LineOutcome {
  Events events;
  int finished_at = -1;
};

template <class F>
LineOutcome feed_lines(const std::vector<std::string>& lines, F&& handle) {
  auto [tx, rx] = make_channel<StreamEvent>(4096);
  Emitter out(tx, [] { return false; });
  LineOutcome o;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (handle(lines[i], out)) {
      o.finished_at = static_cast<int>(i);
      break;
    }
  }
  tx.reset();
  while (auto ev = rx.recv()) o.events.push_back(std::move(*ev));
  return o;
}

// An event stream body made of these data payloads, one line each.
inline std::string sse_lines(const std::vector<std::string>& payloads) {
  std::string s;
  for (const auto& p : payloads) s += "data: " + p + "\n\n";
  return s;
}

}  // namespace sonvale::ai::testutil
