/*
 * Writes a summary of one recording with a language model and stores it. generate_meeting_summary
 * loads the recording, renders its transcript into the prompt, and runs the provider on a blocking
 * task that sends events through a channel. The calling thread gathers the deltas until the first
 * done or error, stops the task and waits for it. Only a non-empty answer without an error reaches
 * the database.
 */
#include "ai/meeting_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stop_token>

#include "core/runtime.h"
#include "core/text_util.h"
#include "core/time_util.h"
#include "library/db.h"

namespace sonvale::recordings {

namespace {

constexpr const char* kSystemPrompt =
    "You are an expert meeting summarizer. Return only the requested summary, with no preamble or meta "
    "commentary. Write it in the language of the transcript, not the language of the app interface.";

// Whole seconds; negative values and NaN count as 0.
uint64_t whole_seconds(double s) {
  // Written as a negated test because comparisons with NaN are false: s <= 0 would let NaN through
  // to the cast.
  if (!(s > 0)) return 0;
  // Casting a double beyond the range of uint64_t is undefined, so values from just below 2^64
  // (about 1.845e19) are capped.
  if (s >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(s);
}

// Precondition: from is not empty, since an empty one matches at every position and the loop would
// not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement that contains from is not expanded again
    // without end.
    pos += to.size();
  }
}

}  // namespace

std::string transcript_for_summary(const Recording& r) {
  // An empty utterance list counts like a missing one and falls back to the plain transcription.
  if (r.utterances && !r.utterances->empty()) {
    std::string out;
    for (const auto& u : *r.utterances) {
      if (!out.empty()) out += '\n';
      uint64_t s = whole_seconds(u.start);
      std::string speaker = u.speaker ? fmt::format("SP {}", *u.speaker) : std::string("SP ?");
      // A start of 75.9 s is cut to 75 and shown as [1:15]; minutes are not split into hours, so
      // 3725 s gives [62:05].
      out += fmt::format("[{}:{:02}] {}: {}", s / 60, s % 60, speaker, text::trim(u.text));
    }
    return out;
  }
  return r.transcription.value_or("");
}

std::string render_summary_template(const std::string& tmpl, const Recording& r, const std::string& transcript) {
  uint64_t s = whole_seconds(r.duration);
  // Hours appear only from 3600 s on: 3599 gives "59:59" and 3725 gives "1:02:05".
  std::string duration = s < 3600 ? fmt::format("{}:{:02}", s / 60, s % 60)
                                  : fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  std::string out = tmpl;
  replace_all(out, "{title}", r.title);
  replace_all(out, "{date}", r.date);
  replace_all(out, "{duration}", duration);
  // The transcript goes in last, so a "{title}" or "{date}" spoken in the meeting stays as it is.
  replace_all(out, "{transcript}", transcript);
  return out;
}

std::chrono::milliseconds summary_time_limit(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(120000);
  // A given 0 is not "no limit": it is raised to 30000 like any other value below that.
  return std::chrono::milliseconds(std::clamp<uint64_t>(*timeout_ms, 30000, 300000));
}

Result<Recording> generate_meeting_summary(Db& db, Runtime& runtime, const std::string& recording_id,
                                           const ai::ProviderConfig& cfg, const std::string& prompt_template,
                                           std::chrono::milliseconds limit, secrets::SecretStore* credentials) {
  auto found = db.get(recording_id);
  if (!found) return found.error();
  if (!*found) return Error("Recording not found");
  // Refers into found, which has to stay alive and unmoved until the prompt has been rendered.
  const Recording& rec = **found;

  const std::string transcript = transcript_for_summary(rec);
  if (text::trim(transcript).empty()) return Error("No transcript is available for this recording");

  // Everything the task needs, held by shared pointer so that the closure can be copied although
  // provider is a unique_ptr.
  struct Task {
    std::unique_ptr<ai::LlmProvider> provider;
    ai::ChatRequest request;
    ai::EventSender events;
    ai::CancelReceiver cancel;
    ai::Abandon abandon;
  };
  auto [events_tx, events_rx] = make_channel<ai::StreamEvent>(32);
  // Held, never fired, until this returns: dropping it cancels the call.
  auto [cancel_tx, cancel_rx] = make_oneshot();
  std::stop_source stop;

  auto task = std::make_shared<Task>();
  task->provider = ai::provider::build_provider(cfg, credentials);
  task->request = ai::ChatRequest{kSystemPrompt, render_summary_template(prompt_template, rec, transcript), 2200, 0.2f};
  task->events = std::move(events_tx);
  task->cancel = std::move(cancel_rx);
  task->abandon = ai::Abandon::after(limit, stop.get_token());
  auto finished = runtime.spawn_blocking([task] {
    // Moved out of the Task, which the calling function also holds, so that this sender ends with
    // the closure and does not keep the channel open.
    ai::EventSender events = std::move(task->events);
    Status st = task->provider->stream_chat(std::move(task->request), events, std::move(task->cancel),
                                            task->abandon);
    if (st) {
      // May follow an end the provider has already sent. That does no harm, as the reader stops at
      // the first one: an error such as a missing key, returned with a success status, comes
      // before this done.
      events.send(ai::StreamEvent::done());
    } else if (st.error().text() == ai::kAbandoned) {
      // Given up: by the caller (nothing more to say) or by the time limit.
      if (!task->abandon.stop.stop_requested()) events.send(ai::StreamEvent::error("timeout"));
    } else {
      events.send(ai::StreamEvent::error(st.error().text()));
    }
  });

  std::string answer;
  std::optional<std::string> failure;
  while (auto ev = events_rx.recv()) {
    if (ev->kind == ai::StreamEvent::Kind::Delta) {
      answer += ev->text;
      continue;
    }
    if (ev->kind == ai::StreamEvent::Kind::Error)
      failure = ev->text == "timeout" ? std::string("The AI provider took too long to answer") : ev->text;
    break;
  }
  // Stop and close come before the wait, so a provider still working after the first end event is
  // told to give up; waiting first would last until it finished by itself.
  stop.request_stop();
  events_rx.close();  // the task's further sends find the channel closed
  finished.wait();
  // Text received before the failure is discarded, not stored as a partial summary.
  if (failure) return Error(*failure);

  // A view into answer, which must not change until the content is copied below.
  const std::string_view content = text::trim(answer);
  if (content.empty()) return Error("The AI provider returned an empty summary");

  MeetingSummary summary;
  summary.content = std::string(content);
  summary.created_at = time_util::now_rfc3339();
  summary.provider = std::string(ai::kind_name(cfg.kind));
  // Only a model named in the configuration is recorded; a default chosen by the provider is not.
  if (cfg.model && !text::trim(*cfg.model).empty()) summary.model = *cfg.model;
  if (auto st = db.update_meeting_summary(recording_id, summary); !st) return st.error();

  // Read again so that the result is the stored state, and the recording may have been deleted in
  // the meantime.
  auto stored = db.get(recording_id);
  if (!stored) return stored.error();
  if (!*stored) return Error("Recording not found");
  return std::move(**stored);
}

}  // namespace sonvale::recordings
