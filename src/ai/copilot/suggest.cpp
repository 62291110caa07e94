/*
 * Produces one live suggestion while the calling thread waits: it gathers project context if a
 * project is named, builds the prompts and relays the model's fragments to the page. Control goes
 * from run_suggestion, which registers the run and then fixes the deadline, through the call
 * operator of SuggestionRun, which collects context, to its stream method, which talks to the
 * provider. The lookup and the provider call run as jobs of the runtime and share the run's flag
 * and deadline with the waiting thread. A lookup that fails for a reason other than cancel or
 * timeout costs only the context, not the suggestion.
 */
#include "ai/copilot/suggest.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <stop_token>

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_prompt.h"
#include "ai/copilot/coach_state.h"
#include "core/channel.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "rag/retrieval.h"
#include "settings/prompt_language.h"

namespace sonvale::ai::coach {

namespace {

// Carries the ranking's outcome back from the job. The hits and the context serve every project;
// the query vector and the snapshot are used further only when wiki_folder is set.
struct Lookup {
  std::vector<rag::RagSearchResult> hits;
  std::string context;
  rag::Vector query_vector;
  ProjectSnapshot snapshot;
  std::optional<std::string> wiki_folder;
};

// Embeds the query, reads the project under one lock and ranks its chunks,
// giving up at each step once the run is cancelled.
Result<Lookup> project_lookup(CoachKnowledge& knowledge, const RunFlag& flag, const std::string& project_id,
                              const std::string& query, const prompts::PromptLanguage& language) {
  const Error cancelled{std::string(kCancelled)};
  if (flag.cancelled()) return cancelled;
  auto vector = knowledge.embed_query(query);
  if (!vector) return vector.error();
  if (flag.cancelled()) return cancelled;
  auto snapshot = read_project_snapshot(knowledge, flag, project_id, /*with_candidates=*/true);
  if (!snapshot) return snapshot.error();
  if (flag.cancelled()) return cancelled;
  Lookup out;
  // The candidates outlive the ranking only for a wiki pass.
  out.wiki_folder = linked_wiki_folder(snapshot->folders);
  out.hits = out.wiki_folder ? rag::rank_project_candidates(snapshot->candidates, *vector, query, kSuggestHits)
                             : rag::rank_project_candidates(std::move(snapshot->candidates), *vector, query, kSuggestHits);
  out.context = rag::format_rag_context(out.hits, snapshot->project.prompt, language);
  // Both moves come last because the ranking above reads the vector and the context reads the
  // project's prompt from the snapshot, which are emptied here.
  out.query_vector = std::move(*vector);
  out.snapshot = std::move(*snapshot);
  return out;
}

// Good for one call. It keeps references to the services and the request, so both must outlive
// that call; the run and its flag are shared with the jobs.
class SuggestionRun {
 public:
  SuggestionRun(const CoachServices& s, const SuggestRequest& r, std::shared_ptr<CoachRun> run,
                Clock::time_point deadline)
      : s_(s), r_(r), run_(std::move(run)), flag_(run_->flag()), deadline_(deadline) {}

  void operator()();

 private:
  void log(std::string_view level, std::string_view message) { emit_log(s_.events, level, r_.run_id, message); }
  void progress(std::string_view phase, std::string_view message,
                const std::optional<std::vector<rag::RagSearchResult>>& sources = std::nullopt) {
    emit_progress(s_.events, r_.run_id, phase, message, sources);
  }
  // Ends a run that has not reached the provider: the page gets its final event first, then the
  // run is unregistered. Once the provider job exists, stream does this work itself.
  void end(DoneReason reason) {
    emit_delta(s_.events, delta_done(r_.run_id, reason));
    run_->remove();
  }
  bool english() const { return s_.language.english(); }
  void stream(std::string context);

  const CoachServices& s_;
  const SuggestRequest& r_;
  std::shared_ptr<CoachRun> run_;
  // Taken from run_ in the constructor, so it must stay declared after it: members are initialised
  // in the order of declaration, not in that of the initialiser list.
  std::shared_ptr<RunFlag> flag_;
  Clock::time_point deadline_;
};

void SuggestionRun::operator()() {
  emit_delta(s_.events, delta_start(r_.run_id, now_epoch_ms()));
  log("debug", "emitted Start");

  std::string context;
  // A missing and an empty project id are treated alike: no lookup, and the prompt is built with
  // an empty context.
  if (!r_.project_id || r_.project_id->empty()) {
    progress("generating", english() ? "Preparing suggestions" : "Preparando sugerencias");
    return stream(std::move(context));
  }

  const std::string& project_id = *r_.project_id;
  const std::string query = rag::build_rag_query(r_.transcript);
  progress("searching", "Looking for context for the suggestions");
  // The job owns copies of the id and the query and shares the knowledge and the flag, so it does
  // not lean on this stack frame. The language is borrowed from the services and must outlive the
  // job.
  auto lookup = wait_blocking(deadline_, *flag_,
                              s_.runtime.spawn_blocking([knowledge = s_.knowledge, flag = flag_, project_id, query,
                                                         &language = s_.language]() -> Result<Lookup> {
                                // An ordinary error to the code below, so without a knowledge
                                // store the suggestion goes on with no context and a warning in
                                // the log.
                                if (!knowledge) return Error(std::string(kNoKnowledge));
                                return project_lookup(*knowledge, *flag, project_id, query, language);
                              }));
  if (!lookup) {
    // Failures are told apart by their text alone. Changing what kCancelled or kTimeout say on one
    // side only would turn an ended run into a suggestion without context.
    const std::string why = lookup.error().text();
    if (why == kCancelled) return end(DoneReason::Cancelled);
    if (why == kTimeout) return end(DoneReason::Timeout);
    log("warn", fmt::format("rag skipped for project={} error={}", project_id, why));
    return stream(std::move(context));
  }
  std::vector<rag::RagSearchResult> hits = std::move(lookup->hits);
  context = std::move(lookup->context);

  if (lookup->wiki_folder) {
    WikiPassInput in;
    in.folder = *lookup->wiki_folder;
    in.revision = lookup->snapshot.revision;
    in.query = query;
    in.query_vector = std::move(lookup->query_vector);
    in.project_id = project_id;
    in.project_prompt = lookup->snapshot.project.prompt;
    in.documents = std::make_shared<const std::vector<rag::RagDocument>>(std::move(lookup->snapshot.documents));
    // Still filled at this point because project_lookup ranks the candidates without moving them
    // when it finds a wiki folder.
    in.candidates =
        std::make_shared<const std::vector<rag::RagSearchCandidate>>(std::move(lookup->snapshot.candidates));
    const WikiPassTexts texts{"Searching the Quillnest wiki for the suggestion", "suggest Quillnest unavailable: ",
                              "suggest Quillnest rerank skipped: ", "suggest semantic supplement skipped: ", false};
    auto pass = run_wiki_pass(s_, RunScope{r_.run_id, flag_, deadline_}, in, texts, hits, context);
    // Unlike a failed lookup, a failed pass ends the run; every error text except the timeout is
    // reported as a cancel.
    if (!pass) return end(pass.error().text() == kTimeout ? DoneReason::Timeout : DoneReason::Cancelled);
    if (pass->supplement)
      log("info", fmt::format("suggest semantic supplement: {} chunks from {} queries", pass->supplement->first,
                              pass->supplement->second));
    if (pass->evidence)
      log("info", fmt::format("suggest Quillnest elapsed={}ms pages={} chunks={}", pass->elapsed_ms, pass->pages,
                              hits.size()));
  }
  progress("generating", english() ? "Preparing suggestions with sources" : "Preparando sugerencias con fuentes",
           hits);
  log("info", fmt::format("rag project={} hits={} query_chars={}", project_id, hits.size(), query.size()));
  stream(std::move(context));
}

void SuggestionRun::stream(std::string context) {
  // Last look before a job is started. Up to here end is enough, as there is no provider to stop
  // and no channel to drain.
  if (flag_->cancelled()) return end(DoneReason::Cancelled);
  if (Clock::now() >= deadline_) return end(DoneReason::Timeout);

  const bool elaborated = r_.response_mode && *r_.response_mode == "elaborated";
  const bool en = english();
  ChatRequest request{build_system_prompt(r_.system_doc, context, elaborated, en),
                      build_user_prompt(r_.transcript, elaborated, en), kSuggestMaxTokens, kSuggestTemperature};
  std::shared_ptr<const LlmProvider> provider = provider::build_provider(r_.provider_cfg, s_.credentials);
  auto [tx, rx] = make_channel<StreamEvent>(kStreamCapacity);

  // Fulfilled as the job's last act and awaited before stream returns, so the job cannot outlive
  // this call while it still uses the borrowed events.
  auto finished = std::make_shared<std::promise<void>>();
  auto task_done = finished->get_future();
  s_.runtime.spawn([provider, request = std::move(request), tx = std::move(tx), finished, run = run_, flag = flag_,
                    deadline = deadline_, &events = s_.events, run_id = r_.run_id]() mutable {
    try {
      emit_log(events, "debug", run_id, "provider.stream_chat start");
      // The provider watches a signal of its own, fired by the run's cancel.
      auto [cancel_tx, cancel_rx] = make_oneshot();
      // The callback refers to cancel_tx, so it must be gone before that is. If the run was
      // cancelled already, constructing it fires at once; resetting it waits for a callback that
      // is running on another thread.
      std::optional<std::stop_callback<std::function<void()>>> forward;
      forward.emplace(flag->signal(), std::function<void()>([&cancel_tx] { cancel_tx.fire(); }));
      const Status st = provider->stream_chat(std::move(request), tx, std::move(cancel_rx), Abandon{{}, deadline});
      forward.reset();
      StreamEvent last;
      // An abandoned call travels under the timeout text, which the relay turns into
      // DoneReason::Timeout. Other error texts pass unchanged.
      if (!st && st.error().text() == kAbandoned) {
        emit_log(events, "error", run_id, "provider timeout");
        last = StreamEvent::error(std::string(kTimeout));
      } else if (!st) {
        emit_log(events, "error", run_id, fmt::format("provider returned Err: {}", st.error().text()));
        last = StreamEvent::error(st.error().text());
      } else {
        emit_log(events, "debug", run_id, "provider finished ok");
        last = StreamEvent::done();
      }
      // The relay reads up to the first ending, so this finds room.
      (void)tx.send(std::move(last));
    } catch (...) {
      // The relay sees the channel close without an ending.
    }
    // The order counts: letting go of the sender ends the relay's loop even without an ending
    // event, and the promise comes last because the waiting thread may return as soon as it is
    // set.
    tx.reset();
    run->remove();
    finished->set_value();
  });

  uint32_t deltas = 0;
  while (auto ev = rx.recv()) {
    if (ev->kind == StreamEvent::Kind::Delta) {
      if (++deltas == 1) log("info", fmt::format("first delta ({} chars)", ev->text.size()));
      emit_delta(s_.events, delta_text(r_.run_id, ev->text));
      continue;
    }
    if (ev->kind == StreamEvent::Kind::Done) {
      log("info", fmt::format("done, {} deltas total", deltas));
      emit_delta(s_.events, delta_done(r_.run_id, DoneReason::Complete));
    } else {
      log("error", fmt::format("stream error: {}", ev->text));
      // Timeout and cancel are plain endings for the page, with a reason and no error event.
      // Anything else sends the error text first and the final event after it.
      if (ev->text == kTimeout) {
        emit_delta(s_.events, delta_done(r_.run_id, DoneReason::Timeout));
      } else if (ev->text == kCancelled) {
        emit_delta(s_.events, delta_done(r_.run_id, DoneReason::Cancelled));
      } else {
        emit_delta(s_.events, delta_error(r_.run_id, ev->text));
        emit_delta(s_.events, delta_done(r_.run_id, DoneReason::Error));
      }
    }
    // Only the first ending counts. DeepSeek without a key, for example, sends an error event and
    // returns success, so the job adds a Done behind it that is never relayed.
    break;
  }
  // Closed before the wait, since nobody reads the bounded channel from here on and the job may
  // still have something to send.
  rx.close();
  task_done.wait();
  // The job has called remove by now as well, so it has to bear a second call.
  run_->remove();
  log("debug", "run cleanup complete");
}

}  // namespace

Status run_suggestion(const CoachServices& services, const SuggestRequest& request) {
  const auto limit = run_time_limit(request.timeout_ms);
  const auto& cfg = request.provider_cfg;
  // The log line tells only whether a key is present, not its text; an empty key counts as none.
  const bool has_key = cfg.api_key && !cfg.api_key->empty();
  emit_log(services.events, "info", request.run_id,
           fmt::format("suggest provider={} model={} url={} has_key={} doc_chars={} tx_chars={} timeout={}ms",
                       kind_variant(cfg.kind), cfg.model ? *cfg.model : std::string("<default>"),
                       cfg.url ? http::redact_url(*cfg.url) : std::string("<default>"), has_key,
                       request.system_doc.size(), request.transcript.size(), limit.count()));
  auto run = services.state.begin_run(request.run_id);
  if (!run) return run.error();
  // Taken after begin_run has succeeded, so the time spent on registering does not count against
  // the limit.
  const auto deadline = Clock::now() + limit;
  SuggestionRun(services, request, std::move(*run), deadline)();
  return {};
}

}  // namespace sonvale::ai::coach
