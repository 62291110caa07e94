/*
 * Runs one short chat turn as a background task and turns its event stream into a single verdict.
 * The calling thread blocks on the channel until a final event arrives or the sending side closes.
 */
#include "ai/connection_test.h"

#include <memory>
#include <stop_token>

#include "core/runtime.h"

namespace sonvale::ai {

Result<std::string> test_connection(const ProviderConfig& cfg, secrets::SecretStore* credentials, Runtime& runtime,
                                    std::chrono::steady_clock::duration limit) {
  struct Task {
    std::unique_ptr<LlmProvider> provider;
    ChatRequest request;
    EventSender events;
    CancelReceiver cancel;
    Abandon abandon;
  };
  auto [events_tx, events_rx] = make_channel<StreamEvent>(8);
  // Held, never fired, until this returns; dropping it cancels the call.
  auto [cancel_tx, cancel_rx] = make_oneshot();
  std::stop_source stop;

  // Shared with the spawned closure, because the task can outlive this call and must not refer to
  // its locals.
  auto task = std::make_shared<Task>();
  task->provider = provider::build_provider(cfg, credentials);
  task->request = ChatRequest{"Reply with a single word.", "Say 'ok'.", 256, 0.0f};
  task->events = std::move(events_tx);
  task->cancel = std::move(cancel_rx);
  task->abandon = Abandon::after(limit, stop.get_token());
  runtime.spawn([task] {
    // How the call ends does not matter here: only its events count.
    (void)task->provider->stream_chat(std::move(task->request), std::move(task->events), std::move(task->cancel),
                                      task->abandon);
  });

  bool text_arrived = false;
  // Text alone does not end the loop, since an error may still follow it, and that error then wins
  // over the text.
  while (auto ev = events_rx.recv()) {
    if (ev->kind == StreamEvent::Kind::Delta) {
      text_arrived = true;
      continue;
    }
    stop.request_stop();
    if (ev->kind == StreamEvent::Kind::Error) return Error(ev->text);
    break;
  }
  // Also reached when the channel closed without a final event; text received before that still
  // counts as success.
  stop.request_stop();
  if (text_arrived) return std::string("ok");
  return Error("no response");
}

}  // namespace sonvale::ai
