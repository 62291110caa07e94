/*
 * Shared steps of a copilot run: its time limit, a consistent read of the project, and the wiki
 * pass that turns navigation into hits and prompt context. The pass navigates, reranks the linked
 * documents, builds evidence and then widens it with local semantic search. Cancellation and
 * timeout end the run as errors, while other failures can be logged and survived, so the run goes
 * on with what it has.
 */
#include "ai/copilot/coach_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "ai/copilot/quillnest_evidence.h"
#include "core/runtime.h"
#include "settings/prompt_language.h"

namespace sonvale::ai::coach {

namespace {

bool ends_run(const Error& e) { return e.text() == kCancelled || e.text() == kTimeout; }

// A failure the run may survive: the run's own stop when there is one, else
// none after the warning.
std::optional<Error> tolerate(const CoachServices& s, const RunScope& run, const Error& e, std::string_view prefix) {
  // An empty prefix makes the failure fatal: the caller has no warning to show for it, so the
  // error itself is returned.
  if (ends_run(e) || prefix.empty()) return e;
  // The run may have been stopped while the work failed for another reason; without these two
  // checks it would log a warning and carry on past its end.
  if (run.flag->cancelled()) return Error(std::string(kCancelled));
  if (Clock::now() >= run.deadline) return Error(std::string(kTimeout));
  emit_log(s.events, "warn", run.run_id, std::string(prefix) + e.text());
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds run_time_limit(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(30000);
  // Clamped while still unsigned, so a huge value cannot turn negative in the duration. 1000
  // becomes 5000, 600000 becomes 120000, and 60000 stays.
  return std::chrono::milliseconds(std::clamp<uint64_t>(*timeout_ms, 5000, 120000));
}

// All reads share one `with_store` call, so folders, revision and documents describe the same
// state of the library. Without `with_candidates` the chunk list stays empty, which spares loading
// it.
Result<ProjectSnapshot> read_project_snapshot(CoachKnowledge& knowledge, const RunFlag& flag,
                                              std::string_view project_id, bool with_candidates) {
  ProjectSnapshot out;
  auto st = knowledge.with_store([&](ProjectStore& store) -> Status {
    // The run may have been cancelled while it waited for its turn at the library.
    if (flag.cancelled()) return Error(std::string(kCancelled));
    auto project = store.get_project(project_id);
    if (!project) return project.error();
    out.project = std::move(*project);
    if (with_candidates) {
      auto candidates = store.load_project_candidates(project_id);
      if (!candidates) return candidates.error();
      out.candidates = std::move(*candidates);
    }
    auto folders = store.list_folders(project_id);
    if (!folders) return folders.error();
    out.folders = std::move(*folders);
    auto revision = store.linked_folder_revision(project_id);
    if (!revision) return revision.error();
    out.revision = std::move(*revision);
    auto documents = store.list_documents(project_id);
    if (!documents) return documents.error();
    out.documents = std::move(*documents);
    return {};
  });
  if (!st) return st.error();
  return out;
}

std::optional<std::string> linked_wiki_folder(const std::vector<LinkedFolderInfo>& folders) {
  // The first match in the given order wins. Status is tested first, so folders that are not being
  // watched are never checked for markers.
  for (const auto& f : folders)
    if (f.status == "watching" && has_quillnest_markers(f.path)) return f.path;
  return std::nullopt;
}

// `hits` is both input and output: it enters with the results found so far and leaves with those
// the evidence kept. `context` is written only once evidence was built. A returned outcome with
// `evidence` false means the pass gave nothing, not that the run must stop.
Result<WikiPassOutcome> run_wiki_pass(const CoachServices& s, const RunScope& run, const WikiPassInput& in,
                                      const WikiPassTexts& texts, std::vector<rag::RagSearchResult>& hits,
                                      std::string& context) {
  WikiPassOutcome out;
  emit_progress(s.events, run.run_id, "searching", texts.searching);
  auto& events = s.events;
  const std::string& run_id = run.run_id;
  const wiki_navigator::Progress forward = [&events, &run_id](std::string_view phase, std::string_view message) {
    emit_progress(events, run_id, phase, message);
  };
  // Both ways to end the run are handed over, the cancel signal and the deadline, so a blocked
  // navigation can be interrupted by either.
  auto navigation = s.knowledge->navigate_with_progress(in.folder, in.revision, in.query, forward,
                                                        Abandon{run.flag->signal(), run.deadline});
  if (!navigation) {
    // The navigator reports one text for both kinds of stop. It is translated here into cancelled
    // or timed out, cancellation first, and the flag is set so that later checks of this run see
    // the stop.
    const bool abandoned = navigation.error().text() == kAbandoned;
    if (abandoned && run.flag->signalled()) {
      run.flag->set();
      return Error(std::string(kCancelled));
    }
    if (abandoned && Clock::now() >= run.deadline) {
      run.flag->set();
      return Error(std::string(kTimeout));
    }
    emit_log(s.events, "warn", run.run_id, std::string(texts.unavailable) + navigation.error().text());
    return out;
  }
  // Navigation can succeed although a cancel came in meanwhile.
  if (run.flag->cancelled()) return Error(std::string(kCancelled));

  const auto ids = linked_quillnest_document_ids(*navigation, *in.documents, in.project_id, in.folder);
  // Reranking needs both linked documents and a query vector; otherwise the incoming hits go on to
  // the evidence step unchanged.
  if (!ids.empty() && in.query_vector) {
    // The job captures its inputs by value and no reference to a local, and runs on the blocking
    // pool while this call waits within the deadline.
    auto ranked = wait_blocking(
        run.deadline, *run.flag,
        s.runtime.spawn_blocking([knowledge = s.knowledge, ids, project_id = in.project_id, query = in.query,
                                  vector = *in.query_vector] {
          return selected_document_search(*knowledge, ids, project_id, query, vector);
        }));
    if (ranked) {
      hits = std::move(*ranked);
    } else if (auto stop = tolerate(s, run, ranked.error(), texts.rerank_failed)) {
      return *stop;
    }
  }

  auto evidence = build_linked_quillnest_evidence(*navigation, hits, *in.documents, in.project_id, in.folder);
  if (!evidence) return out;
  hits = std::move(evidence->hits);
  context = linked_evidence_context(in.project_prompt, evidence->evidence, s.language.english());
  out.evidence = true;
  out.steps = std::move(evidence->steps);
  out.elapsed_ms = navigation->elapsed_ms;
  out.pages = evidence->pages.size();

  // No follow-up queries means the evidence stands alone; `supplement` then stays unset.
  auto queries = next_wiki_find_queries(navigation->tool_steps);
  if (queries.empty()) return out;
  // Collected after `hits` was replaced by the evidence's own list, so it names the documents
  // really in use. Hits without a document id are passed over.
  std::set<std::string> used;
  for (const auto& h : hits)
    if (h.document_id) used.insert(*h.document_id);
  emit_progress(s.events, run.run_id, "searching", "Expanding with local semantic search",
                texts.supplement_sources ? std::optional(hits) : std::nullopt);
  auto supplement = wait_blocking(
      run.deadline, *run.flag,
      s.runtime.spawn_blocking([knowledge = s.knowledge, candidates = in.candidates, queries = std::move(queries),
                                documents = in.documents, project_id = in.project_id, folder = in.folder,
                                used = std::move(used)]() -> Result<SemanticSupplement> {
        return build_quillnest_semantic_supplement(*knowledge, *candidates, queries, *documents, project_id, folder,
                                                   used);
      }));
  if (!supplement) {
    // Even when the supplement fails, the outcome keeps the evidence and steps gathered above.
    if (auto stop = tolerate(s, run, supplement.error(), texts.supplement_failed)) return *stop;
    return out;
  }
  // Appended before the progress events below, so that those carry the list as it stands after the
  // supplement.
  append_semantic_evidence(hits, context, supplement->hits);
  for (const auto& step : supplement->steps)
    emit_progress(s.events, run.run_id, "searching", fmt::format("Semantic search: {}", step.result_summary), hits);
  out.supplement = std::make_pair(supplement->hits.size(), supplement->steps.size());
  // Moved out last, because the progress messages above still read each step's summary.
  for (auto& step : supplement->steps) out.steps.push_back(std::move(step));
  return out;
}

}  // namespace sonvale::ai::coach
