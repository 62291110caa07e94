/*
 * Checks how the Ollama and Gemini providers build their requests and turn streamed lines into
 * events. Each provider is tested in three steps: the exact request a fake server receives, single
 * lines passed straight to handle_line, and whole calls through run(). Two outcomes are kept apart
 * throughout: events are what the listener sees, and the result says whether the transport worked.
 * A refused status is therefore an error event with a good result, while a cut body gives a failed
 * result and no closing event.
 */
#include <gtest/gtest.h>

#include "ai/gemini.h"
#include "ai/ollama.h"
#include "ai_test_util.h"

namespace sonvale::ai {
namespace {

using namespace testutil;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// ---- Ollama ----

TEST(Ollama, Request) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::stream({R"({"done":true})" "\n"}, {}, "application/x-ndjson"));
  server.enqueue(FakeResponse::stream({R"({"done":true})" "\n"}, {}, "application/x-ndjson"));
  // The key is set but must not be sent, which the authorization check below confirms. With no
  // model given, the default qwen2.5:3b appears in the body.
  run(ProviderConfig{ProviderKind::Ollama, server.url(), "ignored", {}});
  // Trailing slashes of the base URL are trimmed, so "///" still leads to /api/chat.
  run(ProviderConfig{ProviderKind::Ollama, server.url("///"), {}, "llama3"}, ChatRequest{"", "u", 7, 1.5f});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/chat");
  // The body is compared as text, so key order counts: keys are sorted by name. The temperature is
  // written as 0.2, without the extra digits of a float widened to double.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"content":"You are terse.","role":"system"},{"content":"Say hi","role":"user"}],)"
            R"("model":"qwen2.5:3b","options":{"num_predict":300,"temperature":0.2},"stream":true,"think":false})");
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/api/chat");
  // An empty system prompt is still sent, as a message with empty content.
  EXPECT_EQ(reqs[1].body,
            R"({"messages":[{"content":"","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"llama3","options":{"num_predict":7,"temperature":1.5},"stream":true,"think":false})");
}

TEST(Ollama, Lines) {
  struct Case {
    std::string line;
    Events events;
    bool finished;
  };
  // Text in a line goes out before its Done. Thinking text stands in only when the content key is
  // absent: an empty content beside "hmm" gives nothing, "hmm" alone gives D("hmm"). A field of
  // the wrong type drops the whole line, so "done":"yes" also loses the "x".
  const Case cases[] = {
      {R"({"message":{"role":"assistant","content":"Hi"},"done":false})", {D("Hi")}, false},
      {R"(  {"message":{"content":"end"},"done":true}  )", {D("end"), Done()}, true},
      {R"({"message":{"content":"","thinking":"hmm"}})", {}, false},
      {R"({"message":{"thinking":"hmm"}})", {D("hmm")}, false},
      {R"({"message":{"thinking":""}})", {}, false},
      {R"({"done":true,"done_reason":"stop"})", {Done()}, true},
      {R"({"done":"yes","message":{"content":"x"}})", {}, false},
      {R"({"message":{"content":5}})", {}, false},
      {R"({"unknown":1})", {}, false},
      {"not json", {}, false},
      {R"({"error":"model 'x' not found"})", {E("ollama stream error: model 'x' not found")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = feed_lines({c.line}, [](const std::string& l, Emitter& out) { return Ollama::handle_line(l, out); });
    EXPECT_EQ(o.events, c.events);
    // One line is fed per case, so a finished_at of 0 means that this line ended the stream.
    EXPECT_EQ(o.finished_at == 0, c.finished);
  }
}

TEST(Ollama, Streams) {
  struct Case {
    const char* name;
    FakeResponse response;
    Events events;
    const char* result;
  };
  const std::string a = R"({"message":{"content":"Hel"},"done":false})" "\n";
  const std::string b = R"({"message":{"content":"lo"},"done":false})" "\n";
  // The first row cuts a line after 10 bytes, so it must be put together again across reads, and
  // the text after the done line must not appear. In the second row the last line lacks its
  // newline: its "x" is lost, and the Done comes from the end of the body.
  Case cases[] = {
      {"answer", FakeResponse::stream({a.substr(0, 10), a.substr(10) + b, R"({"done":true})" "\n" + a}),
       {D("Hel"), D("lo"), Done()}, "<ok>"},
      {"unterminated last line is not read", FakeResponse::stream({a, R"({"done":true,"message":{"content":"x"}})"}),
       {D("Hel"), Done()}, "<ok>"},
      {"status", FakeResponse::json(404, R"({"error":"model not found"})"),
       {E(R"(ollama 404 Not Found: {"error":"model not found"})")}, "<ok>"},
      {"body cut", FakeResponse::stream({a}).then(FakeResponse::Ending::Close), {D("Hel")}, "ollama stream: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.enqueue(c.response);
    auto o = run(ProviderConfig{ProviderKind::Ollama, server.url(), {}, {}});
    EXPECT_EQ(o.events, c.events);
    // rfind with position 0 is a starts-with test; the rest of a transport error's text is left
    // open.
    EXPECT_EQ(o.result_text().rfind(c.result, 0), 0u) << o.result_text();
  }
  // With nothing listening there is no answer to report, so the failure shows in the result alone.
  auto o = run(ProviderConfig{ProviderKind::Ollama, "http://127.0.0.1:" + std::to_string(testing::closed_port()), {}, {}});
  EXPECT_TRUE(o.events.empty());
  EXPECT_EQ(o.result_text().rfind("ollama http: ", 0), 0u);
}

// ---- Gemini ----

TEST(Gemini, Request) {
  FakeHttpServer server;
  // The body is empty, so the Done checked below comes from the stream's end and not from a line.
  server.enqueue(FakeResponse::stream({}));
  auto o = run(ProviderConfig{ProviderKind::Gemini, server.url("//"), "gk", "models-x.y"});
  EXPECT_EQ(o.events, Events{Done()});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The model is part of the path and does not appear in the body.
  EXPECT_EQ(reqs[0].target, "/v1beta/models/models-x.y:streamGenerateContent?alt=sse");
  // The system prompt has its own field here instead of being a message with a system role.
  EXPECT_EQ(reqs[0].body,
            R"({"contents":[{"parts":[{"text":"Say hi"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":300,"temperature":0.2},)"
            R"("systemInstruction":{"parts":[{"text":"You are terse."}]}})");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "gk");
  EXPECT_FALSE(reqs[0].header("authorization"));

  // A missing key gives an event without contacting the server, so the request count stays at 1.
  auto missing = run(ProviderConfig{ProviderKind::Gemini, server.url(), "", {}});
  EXPECT_EQ(missing.events, Events{E("missing api key")});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Gemini, Lines) {
  struct Case {
    std::string line;
    Events events;
    bool finished;
  };
  // Each non-empty text part becomes its own event. A finishReason ends the reading once the text
  // of its own candidate is out, so "late" in the following candidate is dropped. The blank after
  // "data:" is optional, but a line without that prefix is ignored even when its JSON is good.
  const Case cases[] = {
      {R"(data: {"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]},"finishReason":"STOP"}]})",
       {D("a"), D("b"), Done()}, true},
      {R"(data:{"candidates":[{"content":{"parts":[{"text":"a"}],"role":"model"}}]})", {D("a")}, false},
      {R"(data: {"candidates":[{"finishReason":"SAFETY"},{"content":{"parts":[{"text":"late"}]}}]})", {Done()}, true},
      {R"(data: {"candidates":[{"content":{"parts":[{"text":""},{}]}}]})", {}, false},
      {R"(data: {"candidates":[{}]})", {}, false},
      {R"(data: {"usageMetadata":{}})", {}, false},
      {R"(data: {"candidates":{}})", {}, false},
      {R"(data: {"candidates":[{"content":{"parts":[{"text":1}]}}]})", {}, false},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})", {}, false},
      {R"(data: {"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})",
       {E("gemini stream error: Resource exhausted")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = feed_lines({c.line}, [](const std::string& l, Emitter& out) { return Gemini::handle_line(l, out); });
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(o.finished_at == 0, c.finished);
  }
}

TEST(Gemini, Streams) {
  // This chunk has no finishReason, so a Done in the rows below comes from the end of the body.
  const std::string part = R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]})";
  struct Case {
    const char* name;
    FakeResponse response;
    Events events;
    const char* result;
  };
  // A body that ends normally counts as a complete answer, even without a finish reason or
  // candidates. The unterminated row sends the same part twice but yields one "Hi", because the
  // second line has no newline. A reset keeps the text already delivered and adds no Done.
  Case cases[] = {
      {"no finish reason", FakeResponse::stream({sse_lines({part, part})}), {D("Hi"), D("Hi"), Done()}, "<ok>"},
      {"no candidates at all", FakeResponse::stream({sse_lines({R"({"usageMetadata":{}})"})}), {Done()}, "<ok>"},
      {"unterminated last line", FakeResponse::stream({sse_lines({part}), "data: " + part}), {D("Hi"), Done()},
       "<ok>"},
      {"status", FakeResponse::json(400, "bad"), {E("gemini 400 Bad Request: bad")}, "<ok>"},
      {"body cut", FakeResponse::stream({sse_lines({part})}).then(FakeResponse::Ending::Reset), {D("Hi")},
       "gemini stream: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.enqueue(c.response);
    auto o = run(ProviderConfig{ProviderKind::Gemini, server.url(), "k", {}});
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(o.result_text().rfind(c.result, 0), 0u) << o.result_text();
  }
}

}  // namespace
}  // namespace sonvale::ai
