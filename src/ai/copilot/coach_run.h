// What the copilot's two runs (a live suggestion, an elaborated answer) share
// beyond the registry: their services, their time limit, the one locked read
// of a knowledge project, and the pass over a linked Quillnest wiki.
//
// Both run inside the command's task; embedding, SQL and ranking go to the
// blocking pool, each awaited with `wait_blocking` under the run's deadline
// and cancel. The wiki navigation runs in the run's own task, given up at
// the run's deadline or cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_state.h"
#include "rag/records.h"
#include "rag/retrieval.h"
#include "rag/wiki_tools.h"

namespace sonvale {
class Events;
class Runtime;
namespace secrets {
class SecretStore;
}
}  // namespace sonvale

namespace sonvale::ai::prompts {
class PromptLanguage;
}

namespace sonvale::ai::coach {

// The services a run uses; all of them outlive every run.
struct CoachServices {
  CoachState& state;
  Events& events;
  Runtime& runtime;
  std::shared_ptr<CoachKnowledge> knowledge;  // none: knowledge projects are not available
  const prompts::PromptLanguage& language;
  secrets::SecretStore* credentials = nullptr;
};

inline constexpr std::string_view kNoKnowledge = "knowledge projects are not available";

// `timeoutMs` clamped to 5..120 s; 30 s without one.
std::chrono::milliseconds run_time_limit(std::optional<uint64_t> timeout_ms);

// One registered run as its steps see it.
struct RunScope {
  std::string run_id;
  std::shared_ptr<RunFlag> flag;
  Clock::time_point deadline;
};

// A project as a run reads it, under one lock of the library.
struct ProjectSnapshot {
  rag::RagProject project;
  std::vector<rag::RagSearchCandidate> candidates;  // only when asked for
  std::vector<LinkedFolderInfo> folders;
  std::string revision;
  std::vector<rag::RagDocument> documents;
};

// The project, its candidates (when `with_candidates`), linked folders,
// their change key and documents, read in that order; the first failure ends
// the group with its text. "cancelled" when the run is cancelled once the
// lock is taken.
Result<ProjectSnapshot> read_project_snapshot(CoachKnowledge& knowledge, const RunFlag& flag,
                                              std::string_view project_id, bool with_candidates);

// The first linked folder that is "watching" and lies in a Quillnest project.
std::optional<std::string> linked_wiki_folder(const std::vector<LinkedFolderInfo>& folders);

// How each run reports the wiki pass.
struct WikiPassTexts {
  std::string_view searching;      // progress when the pass starts
  std::string_view unavailable;    // warning prefix when the navigator fails
  std::string_view rerank_failed;  // warning prefixes for failures the run survives;
  std::string_view supplement_failed;  // empty: such a failure ends the run
  bool supplement_sources = false;     // the "Expanding…" progress carries the hits
};

struct WikiPassInput {
  std::string folder;
  std::string revision;
  std::string query;
  std::optional<rag::Vector> query_vector;
  std::string project_id;
  std::string project_prompt;
  // Shared with the blocking steps, which may outlive an abandoned wait.
  std::shared_ptr<const std::vector<rag::RagDocument>> documents;
  std::shared_ptr<const std::vector<rag::RagSearchCandidate>> candidates;
};

struct WikiPassOutcome {
  bool evidence = false;  // the pass replaced the context
  std::vector<wiki_tools::WikiToolStep> steps;
  uint64_t elapsed_ms = 0;
  size_t pages = 0;
  std::optional<std::pair<size_t, size_t>> supplement;  // (fragments, steps) when it ran
};

// Navigates the wiki and, when its pages map to indexed documents with
// ranked fragments, replaces `hits` and `context` with the labelled evidence
// and its semantic supplement. A navigator failure is a warning and no
// evidence; the document search may replace `hits` even then. Fails with
// "cancelled", "timeout", or a failure the texts do not let the run survive.
Result<WikiPassOutcome> run_wiki_pass(const CoachServices& s, const RunScope& run, const WikiPassInput& in,
                                      const WikiPassTexts& texts, std::vector<rag::RagSearchResult>& hits,
                                      std::string& context);

}  // namespace sonvale::ai::coach
