// Cancel and abandon at every stage of a call. Every wait here is bounded by
// a generous guard (an abandon deadline), so a broken cancel fails the test
// instead of hanging it.
#include <gtest/gtest.h>

#include <future>

#include "ai_test_util.h"

namespace sonvale::ai {
namespace {

using namespace testutil;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// Used twice: as the call's own deadline when a test sets none, and as the longest wait for one
// event.
constexpr auto kGuard = 60s;

// A call on its own thread together with the ends the test holds. Members are destroyed in reverse
// order, so the cancel sender goes before the future, whose destructor waits for the thread. A
// dropped sender counts as a cancel, so a test that returns early from an ASSERT does not sit out
// the guard.
struct Running {
  std::future<Status> result;
  EventReceiver events;
  CancelSender cancel;
  std::stop_source stop;

  // Empty when the channel is closed or when the guard has run out.
  std::optional<StreamEvent> next() {
    std::optional<StreamEvent> ev;
    events.recv_for(kGuard, ev);
    return ev;
  }
  // Reads until the call lets go of its sender. The guard applies to each event, not to the whole
  // list.
  Events rest() {
    Events out;
    while (auto ev = next()) out.push_back(std::move(*ev));
    return out;
  }
};

std::unique_ptr<Running> start(ProviderConfig cfg, size_t capacity = 64,
                               std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  auto r = std::make_unique<Running>();
  auto [tx, rx] = make_channel<StreamEvent>(capacity);
  auto [ctx, crx] = make_oneshot();
  r->events = std::move(rx);
  r->cancel = std::move(ctx);
  // Both ways to abandon are joined here: the deadline, 60 s unless given, and the stop token that
  // r->stop controls.
  Abandon abandon = Abandon::after(deadline.value_or(kGuard), r->stop.get_token());
  std::shared_ptr<LlmProvider> p = provider::build_provider(cfg);
  // The lambda holds its own share of the provider, which keeps it alive for as long as the thread
  // runs. It is mutable because the channel ends are moved out of it.
  r->result = std::async(std::launch::async,
                         [p, tx = std::move(tx), crx = std::move(crx), abandon]() mutable {
                           return p->stream_chat(sample_request(), std::move(tx), std::move(crx), abandon);
                         });
  return r;
}

// The text is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
std::string delta_line(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}

ProviderConfig openai_at(const std::string& url) { return ProviderConfig{ProviderKind::Openai, url, "k", {}}; }

TEST(Cancel, WhileConnecting) {
  testing::HangingListener hang;
  auto r = start(openai_at(hang.url()));
  // There is no request to wait for at this stage, so a short sleep lets the call begin
  // connecting.
  std::this_thread::sleep_for(100ms);
  r->cancel.fire();
  EXPECT_EQ(r->rest(), Events{E("cancelled")});
  EXPECT_TRUE(r->result.get());
}

TEST(Cancel, WhileWaitingForTheHead) {
  for (auto kind : {ProviderKind::Openai, ProviderKind::Anthropic, ProviderKind::Gemini, ProviderKind::Ollama}) {
    SCOPED_TRACE(kind_name(kind));
    FakeHttpServer server;
    server.enqueue(FakeResponse::no_answer());
    auto r = start(ProviderConfig{kind, server.url(), "k", {}});
    // Waiting for the request proves the call is past connecting and now waits for the answer.
    ASSERT_TRUE(server.wait_for_requests(1));
    r->cancel.fire();
    EXPECT_EQ(r->rest(), Events{E("cancelled")});
    EXPECT_TRUE(r->result.get());
    // The call must also close its connection, not just stop reading from it.
    EXPECT_TRUE(server.wait_for_closed(1));
  }
}

TEST(Cancel, DuringTheBodyBySignalOrDroppedSender) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "sender dropped" : "signal fired");
    FakeHttpServer server;
    // After one delta the body stays open with nothing more to read, so only the cancel can end
    // the call.
    server.enqueue(FakeResponse::stream({delta_line("a")}).then(FakeResponse::Ending::Stall));
    auto r = start(openai_at(server.url()));
    EXPECT_EQ(r->next(), D("a"));
    if (drop) {
      // Moved into a local that dies at the closing brace: the sender is dropped without having
      // fired.
      CancelSender gone = std::move(r->cancel);
    } else {
      r->cancel.fire();
    }
    EXPECT_EQ(r->rest(), Events{E("cancelled")});
    EXPECT_TRUE(r->result.get());
    EXPECT_TRUE(server.wait_for_closed(1));
  }
}

TEST(Cancel, FiredBeforeTheCallSendsNothing) {
  FakeHttpServer server;
  auto [tx, rx] = make_channel<StreamEvent>(8);
  auto [ctx, crx] = make_oneshot();
  ctx.fire();
  auto st = provider::build_provider(openai_at(server.url()))->stream_chat(sample_request(), std::move(tx),
                                                                          std::move(crx));
  EXPECT_TRUE(st);
  EXPECT_EQ(rx.recv(), E("cancelled"));
  // The sender is gone after the one event, so the channel reports its end.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
}

// A reader that stops reading stalls the call; a cancel still ends it, and
// the reader finds the cancel after what was queued.
TEST(Cancel, ReachesACallWaitingForRoom) {
  FakeHttpServer server;
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back(delta_line("x" + std::to_string(i)));
  server.enqueue(FakeResponse::stream(pieces).then(FakeResponse::Ending::Stall));
  // With room for one event, x0 fills the channel and the call waits to hand over x1. The test
  // reads nothing until it has cancelled.
  auto r = start(openai_at(server.url()), /*capacity=*/1);
  ASSERT_TRUE(server.wait_for_requests(1));
  std::this_thread::sleep_for(100ms);
  r->cancel.fire();
  auto events = r->rest();
  // x0 was already queued and is kept; x1 is given up in favour of the cancel.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], D("x0"));
  EXPECT_EQ(events[1], E("cancelled"));
  EXPECT_TRUE(r->result.get());
}

// Unlike a cancel, abandoning queues no event: the reader sees the channel end, and only the
// status tells why.
TEST(Abandon, EndsTheCallSilentlyAtAnyStage) {
  struct Case {
    const char* name;
    FakeResponse response;
    Events before;
  };
  Case cases[] = {
      {"waiting for the head", FakeResponse::no_answer(), {}},
      {"during the body", FakeResponse::stream({delta_line("a")}).then(FakeResponse::Ending::Stall), {D("a")}},
  };
  for (auto& c : cases) {
    for (bool by_deadline : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_deadline ? " (deadline)" : " (stop request)"));
      FakeHttpServer server;
      server.enqueue(c.response);
      auto r = start(openai_at(server.url()), 64,
                     by_deadline ? std::optional<std::chrono::milliseconds>(300ms) : std::nullopt);
      ASSERT_TRUE(server.wait_for_requests(1));
      // These events are read first, so that the list after the stop has to be empty.
      for (const auto& ev : c.before) EXPECT_EQ(r->next(), ev);
      if (!by_deadline) r->stop.request_stop();
      EXPECT_EQ(r->rest(), Events{});
      auto st = r->result.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), kAbandoned);
      EXPECT_TRUE(server.wait_for_closed(1));
    }
  }
}

// A reader that goes away does not stop the call: it reads to the end.
TEST(Cancel, DroppedReceiverDoesNotStopTheCall) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::stream({delta_line("a"), delta_line("b"), "data: [DONE]\n\n"}, 20ms));
  auto [tx, rx] = make_channel<StreamEvent>(1);
  // Closed before the call starts. With room for one event and two deltas to send, the call would
  // block if a closed channel still made it wait.
  rx.close();
  auto [ctx, crx] = make_oneshot();
  auto st = provider::build_provider(openai_at(server.url()))->stream_chat(sample_request(), std::move(tx),
                                                                          std::move(crx));
  EXPECT_TRUE(st);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace sonvale::ai
