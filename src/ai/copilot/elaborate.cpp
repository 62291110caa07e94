/*
 * Turns one request for an elaborated answer into a reply. `run_elaborate` registers the run,
 * fixes its deadline and hands both to `ElaborateRun`, which reads the project on a blocking
 * thread, may gather more evidence through a wiki pass or research, and then asks the model unless
 * research has already written the answer. The hits, the context text and the tool steps pass from
 * stage to stage and end up in the response beside the answer. The code at the end decodes
 * requests, sending the object form and the array form through one table of keys.
 */
#include "ai/copilot/elaborate.h"

#include <fmt/format.h>

#include "ai/copilot/collector.h"
#include "ai/copilot/elaborate_prompt.h"
#include "ai/copilot/quillnest_evidence.h"
#include "ai/copilot/research.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "core/uuid.h"
#include "settings/prompt_language.h"

namespace sonvale::ai::coach {

namespace {

// An absent string is written as JSON null, so its key stays in the object.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// What the blocking job hands back to the run. Without `query_vector`, `hits` stays empty, while
// `snapshot` and `wiki_folder` are filled all the same.
struct InitialLookup {
  ProjectSnapshot snapshot;
  std::optional<rag::Vector> query_vector;
  std::vector<rag::RagSearchResult> hits;
  std::optional<std::string> wiki_folder;
};

// A query that cannot be embedded only means no ranked fragments: the
// project itself is still read.
Result<InitialLookup> initial_lookup(CoachKnowledge& knowledge, const RunFlag& flag, const std::string& project_id,
                                     const std::string& query, bool investigate) {
  // The flag is tested between the slow steps, so a cancel that arrives during one of them takes
  // effect when that step returns.
  const Error cancelled{std::string(kCancelled)};
  if (flag.cancelled()) return cancelled;
  InitialLookup out;
  if (auto v = knowledge.embed_query(query)) out.query_vector = std::move(*v);
  if (flag.cancelled()) return cancelled;
  auto snapshot = read_project_snapshot(knowledge, flag, project_id, out.query_vector.has_value());
  if (!snapshot) return snapshot.error();
  if (flag.cancelled()) return cancelled;
  out.snapshot = std::move(*snapshot);
  // Reads the folders from `out.snapshot`, so it has to follow the move above: the local snapshot
  // no longer holds them.
  out.wiki_folder = linked_wiki_folder(out.snapshot.folders);
  // `wiki_folder` is already set here, so a wiki pass stays possible with no ranked fragments.
  if (!out.query_vector) return out;
  // The candidates outlive the ranking only for a wiki pass.
  if (investigate && out.wiki_folder)
    out.hits = rag::rank_project_candidates(out.snapshot.candidates, *out.query_vector, query, kElaborateHits);
  else
    out.hits = rag::rank_project_candidates(std::move(out.snapshot.candidates), *out.query_vector, query, kElaborateHits);
  return out;
}

// Keeps the services and the request by reference, so both must outlive it; `run_elaborate` uses
// it as a temporary within one statement.
class ElaborateRun {
 public:
  ElaborateRun(const CoachServices& s, const ElaborateRequest& r, RunScope run) : s_(s), r_(r), run_(std::move(run)) {}

  Result<ElaborateResponse> operator()();

 private:
  void progress(std::string_view phase, std::string_view message,
                const std::optional<std::vector<rag::RagSearchResult>>& sources = std::nullopt) {
    emit_progress(s_.events, run_.run_id, phase, message, sources);
  }
  bool english() const { return s_.language.english(); }

  const CoachServices& s_;
  const ElaborateRequest& r_;
  RunScope run_;
};

// Works in stages that return at their first error: project lookup, wiki pass, research, then the
// model. Research runs only if the wiki pass gave no evidence, and the final model call only if
// research gave no answer.
Result<ElaborateResponse> ElaborateRun::operator()() {
  const std::string query = rag::build_focused_rag_query(r_.transcript, r_.user_focus);
  // An empty id counts as no project: the lookup, the wiki pass and research are all skipped, and
  // the model is asked with a context built from no hits.
  const bool has_project = r_.project_id && !r_.project_id->empty();

  std::optional<InitialLookup> lookup;
  std::vector<rag::RagSearchResult> hits;
  if (has_project) {
    progress("searching", "Looking for relevant project fragments");
    // The job captures copies and nothing from this frame by reference, so it stays valid even if
    // the wait ends before the job does.
    auto found = wait_blocking(run_.deadline, *run_.flag,
                               s_.runtime.spawn_blocking([knowledge = s_.knowledge, flag = run_.flag,
                                                          project_id = *r_.project_id, query,
                                                          investigate = r_.investigate]() -> Result<InitialLookup> {
                                 if (!knowledge) return Error(std::string(kNoKnowledge));
                                 return initial_lookup(*knowledge, *flag, project_id, query, investigate);
                               }));
    if (!found) return found.error();
    lookup = std::move(*found);
    // From here on the local `hits` is the one to use; `lookup->hits` has been moved from.
    hits = std::move(lookup->hits);
  }
  const std::optional<std::string> prompt = lookup ? std::optional(lookup->snapshot.project.prompt) : std::nullopt;
  std::string context = rag::format_rag_context(hits, prompt, s_.language);

  // Stays unset unless wiki evidence or research fills it, which is what keeps `toolSteps` out of
  // the JSON.
  std::optional<std::vector<wiki_tools::WikiToolStep>> steps;
  bool wiki_evidence = false;
  const auto folder = lookup ? lookup->wiki_folder : std::nullopt;
  // The same two conditions made `initial_lookup` rank a copy of the candidates. Loosen this test
  // alone and the pass would receive a vector already moved from.
  if (r_.investigate && folder && has_project) {
    WikiPassInput in;
    in.folder = *folder;
    in.revision = lookup->snapshot.revision;
    in.query = query;
    in.query_vector = lookup->query_vector;
    in.project_id = *r_.project_id;
    in.project_prompt = lookup->snapshot.project.prompt;
    // Empties parts of the snapshot; after this only its project fields are read again.
    in.documents = std::make_shared<const std::vector<rag::RagDocument>>(std::move(lookup->snapshot.documents));
    in.candidates =
        std::make_shared<const std::vector<rag::RagSearchCandidate>>(std::move(lookup->snapshot.candidates));
    const WikiPassTexts texts{"Searching the Quillnest wiki", "Quillnest fast path unavailable: ", {}, {}, true};
    auto pass = run_wiki_pass(s_, run_, in, texts, hits, context);
    // An error ends the run, but a pass without evidence does not: it falls through to research.
    if (!pass) return pass.error();
    if (pass->evidence) {
      wiki_evidence = true;
      steps = std::move(pass->steps);
      progress("reading",
               fmt::format("Quillnest wiki read in {} ms; {} documents, {} RAG fragments", pass->elapsed_ms,
                           pass->pages, hits.size()),
               hits);
      emit_log(s_.events, "info", run_.run_id,
               fmt::format("Quillnest wiki navigation elapsed={}ms pages={} chunks={}", pass->elapsed_ms,
                           pass->pages, hits.size()));
    }
  }

  std::optional<std::string> research_answer;
  // Also covers a project with no linked wiki folder, since `wiki_evidence` is then still false.
  if (r_.investigate && has_project && !wiki_evidence) {
    ResearchRequest research{*r_.project_id,  r_.provider_cfg, r_.system_doc, r_.transcript,
                             r_.user_focus,   std::string(text::take_chars(context, kEvidenceChars))};
    auto found = investigate_wiki(s_, run_, research, hits);
    if (!found) return found.error();
    // Replaces the initial context, so the response reports the evidence research returned.
    context = std::move(found->evidence);
    research_answer = std::move(found->answer);
    steps = std::move(found->steps);
  } else {
    progress("generating", "Preparing the answer from the initial search", hits);
  }

  ElaborateResponse out;
  if (lookup) {
    out.rag.project_id = lookup->snapshot.project.id;
    out.rag.project_name = lookup->snapshot.project.name;
    out.rag.project_prompt = lookup->snapshot.project.prompt;
  }
  out.rag.query = query;
  // Copied, because the system prompt below still needs `context`.
  out.rag.context = context;
  out.rag.hits = std::move(hits);
  out.tool_steps = std::move(steps);

  // Cancel is tested before the deadline, so a run that is both cancelled and late reports the
  // cancel. An answer from research has to pass both tests too.
  if (run_.flag->cancelled()) return Error(std::string(kCancelled));
  if (Clock::now() >= run_.deadline) return Error(std::string(kTimeout));
  if (research_answer) {
    out.answer = std::move(*research_answer);
    return out;
  }
  ChatRequest request{build_elaborate_system_prompt(r_.system_doc, context, english()),
                      build_elaborate_user_prompt(r_.transcript, r_.user_focus, english()), kElaborateMaxTokens,
                      kElaborateTemperature};
  // The model gets only the time left: with a limit of 60 s and 45 s already spent, 15 s.
  auto answer = collect_provider_response(s_.runtime, r_.provider_cfg, std::move(request),
                                          run_.deadline - Clock::now(), run_.flag->signal(), s_.credentials);
  if (!answer) return answer.error();
  out.answer = std::move(*answer);
  return out;
}

}  // namespace

Json to_json(const ElaborateResponse& r) {
  Json rag = Json::object();
  rag["projectId"] = nullable(r.rag.project_id);
  rag["projectName"] = nullable(r.rag.project_name);
  rag["projectPrompt"] = nullable(r.rag.project_prompt);
  rag["query"] = r.rag.query;
  rag["context"] = r.rag.context;
  Json hits = Json::array();
  for (const auto& h : r.rag.hits) hits.push_back(rag::to_json(h));
  rag["hits"] = std::move(hits);
  Json j = Json::object();
  j["answer"] = r.answer;
  j["rag"] = std::move(rag);
  // No steps at all leaves the key out, while an empty list is written as `[]`.
  if (r.tool_steps) {
    Json steps = Json::array();
    for (const auto& s : *r.tool_steps) steps.push_back(wiki_tools::to_json(s));
    j["toolSteps"] = std::move(steps);
  }
  return j;
}

Result<ElaborateRequest> parse_elaborate_request(std::string_view text) {
  std::string why;
  auto v = try_parse_json(text, &why, {.refuse_duplicate_keys = true});
  if (!v) return Error(why);
  // `Decode` reports bad input by throwing; here that becomes an error result.
  try {
    return decode<ElaborateRequest>(*v);
  } catch (const DecodeError& e) {
    return Error(e.what());
  }
}

Result<ElaborateResponse> run_elaborate(const CoachServices& services, const ElaborateRequest& request) {
  const auto limit = run_time_limit(request.timeout_ms);
  // Trimming serves only the blank test: "  " gets a fresh UUID, but " a " is used with its
  // spaces.
  const std::string run_id =
      request.run_id && !text::trim(*request.run_id).empty() ? *request.run_id : uuid::v4();
  auto run = services.state.begin_run(run_id);
  if (!run) return run.error();
  // The clock starts once, so the lookup, the research and the model call share a single limit.
  RunScope scope{run_id, (*run)->flag(), Clock::now() + limit};
  // The result is held, not returned at once, so that the run is removed after a failed result as
  // well.
  auto result = ElaborateRun(services, request, std::move(scope))();
  (*run)->remove();
  return result;
}

}  // namespace sonvale::ai::coach

namespace sonvale {

using ai::coach::ElaborateRequest;

namespace {

// The order carries meaning: an index here is the case in `read_member` and the position in the
// array form, and the first three are the members an object must have. Reorder all of them
// together.
constexpr const char* kKeys[] = {"providerCfg", "systemDoc", "transcript", "projectId",
                                 "userFocus",   "timeoutMs", "investigate", "runId"};

// The member at position `i` of the table of keys.
void read_member(ElaborateRequest& r, size_t i, const Json& v) {
  switch (i) {
    case 0: r.provider_cfg = decode<ai::ProviderConfig>(v); break;
    case 1: r.system_doc = decode<std::string>(v); break;
    case 2: r.transcript = decode<std::string>(v); break;
    case 3: r.project_id = decode<std::optional<std::string>>(v); break;
    case 4: r.user_focus = decode<std::optional<std::string>>(v); break;
    case 5: r.timeout_ms = decode<std::optional<uint64_t>>(v); break;
    case 6: r.investigate = decode<bool>(v); break;
    case 7: r.run_id = decode<std::optional<std::string>>(v); break;
    default: break;
  }
}

}  // namespace

ElaborateRequest Decode<ElaborateRequest>::from(const Json& v) {
  constexpr size_t kCount = std::size(kKeys);
  // In an array only `investigate` and `runId` may be left off. An array of just the first three
  // values is refused, although an object with those three members is accepted.
  constexpr size_t kRequired = 6;
  ElaborateRequest r;
  if (v.is_array()) {
    if (v.size() < kRequired)
      throw DecodeError(fmt::format("invalid length {}, expected struct ElaborateRequest with 8 elements", v.size()));
    if (v.size() > kCount)
      throw DecodeError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (size_t i = 0; i < v.size(); ++i) read_member(r, i, v[i]);
    return r;
  }
  if (!v.is_object()) throw_invalid_type(v, "struct ElaborateRequest");
  // Members are read in the order they came, as a streaming reader meets
  // them; only then are the missing required ones reported.
  bool present[kCount] = {};
  // A bad value is reported before a missing member: `{"transcript": 5}` fails on the type, not on
  // the absent `providerCfg`.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (size_t i = 0; i < kCount; ++i) {
      if (it.key() != kKeys[i]) continue;
      present[i] = true;
      read_member(r, i, it.value());
    }
  }
  // Reports the first gap in table order, so `{}` names `providerCfg`.
  for (size_t i = 0; i < 3; ++i)
    if (!present[i]) throw DecodeError(fmt::format("missing field `{}`", kKeys[i]));
  return r;
}

}  // namespace sonvale
