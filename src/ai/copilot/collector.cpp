/*
 * Runs one streamed chat turn as a runtime task that feeds a bounded channel, while the calling
 * thread gathers the text and polls the caller's cancel. Both sides work against one deadline: the
 * task receives it together with a give-up token. When the caller leaves early it signals the task
 * and returns at once; after a normal ending it waits for the task first.
 */
#include "ai/copilot/collector.h"

#include <future>
#include <memory>

#include "ai/copilot/coach_state.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "core/text_util.h"

namespace sonvale::ai::coach {

Result<std::string> collect_provider_response(Runtime& runtime, const ProviderConfig& cfg, ChatRequest request,
                                              std::chrono::steady_clock::duration time_left,
                                              const std::stop_token& cancel, secrets::SecretStore* credentials) {
  // Time is checked before the cancel, so a call that is both out of time and cancelled reports
  // "timeout".
  if (time_left <= std::chrono::steady_clock::duration::zero()) return Error(std::string(kTimeout));
  if (cancel.stop_requested()) return Error(std::string(kCancelled));

  std::shared_ptr<const LlmProvider> provider = provider::build_provider(cfg, credentials);
  auto [tx, rx] = make_channel<StreamEvent>(kCollectorCapacity);
  auto [provider_cancel, provider_cancel_rx] = make_oneshot();
  // Stops the stream silently once this call no longer listens.
  auto give_up = std::make_shared<std::stop_source>();
  auto finished = std::make_shared<std::promise<void>>();
  auto task_done = finished->get_future();
  // Fixed before the task is spawned, so time spent waiting for the task to start counts against
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + time_left;

  runtime.spawn([provider, request = std::move(request), tx = std::move(tx), crx = std::make_shared<CancelReceiver>(std::move(provider_cancel_rx)),
                 give_up, deadline, finished]() mutable {
    try {
      const Status st = provider->stream_chat(std::move(request), tx, std::move(*crx), Abandon{give_up->get_token(), deadline});
      StreamEvent last = StreamEvent::done();
      // An abandoned stream reads as "timeout" here; if give_up was the cause, the send below is
      // skipped and nobody sees the text.
      if (!st) last = StreamEvent::error(st.error().text() == kAbandoned ? std::string(kTimeout) : st.error().text());
      // Ends the collection even when the stream sent no ending of its own.
      if (!give_up->stop_requested()) (void)tx.send_unless(std::move(last), [&] { return give_up->stop_requested(); });
    } catch (...) {
      // The collection sees the channel close.
    }
    tx.reset();
    // Set after the sender is reset, so the collection that waits for it goes on only once this
    // task has let go of the channel.
    finished->set_value();
  });

  // Does not wait for the task, which may run on after this call: its captures are held by value
  // or shared pointer.
  auto stop_stream = [&] {
    give_up->request_stop();
    provider_cancel.fire();
    rx.close();
  };
  std::string answer;
  for (;;) {
    if (cancel.stop_requested()) {
      stop_stream();
      return Error(std::string(kCancelled));
    }
    std::optional<StreamEvent> ev;
    // The bounded wait lets the loop look at the cancel even while the provider sends nothing.
    const RecvStatus got = rx.recv_for(kPollInterval, ev);
    if (got == RecvStatus::TimedOut) continue;
    if (got == RecvStatus::Closed || ev->kind == StreamEvent::Kind::Done) break;
    if (ev->kind == StreamEvent::Kind::Error) {
      stop_stream();
      return Error(std::move(ev->text));
    }
    answer += ev->text;
  }
  // A second ending from the task finds no reader rather than a full queue.
  rx.close();
  // The close has to come first, or the task could sit in a send on a full queue while this waits
  // for it.
  task_done.wait();
  const std::string_view trimmed = text::trim(answer);
  if (trimmed.empty()) return Error(std::string(kEmptyResponse));
  return std::string(trimmed);
}

}  // namespace sonvale::ai::coach
