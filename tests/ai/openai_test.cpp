/*
 * Checks the chat-completions format shared by several providers, from the request body to the
 * final event. Request shapes are compared byte for byte, single lines go straight to handle_line,
 * and whole calls run against a fake server that plays scripted streams. Events carry text, the
 * end marker and errors reported by the service or found before sending, such as a missing key.
 * The result carries transport failures instead, so a test that expects one kind also checks that
 * the other is absent.
 */
#include <gtest/gtest.h>

#include "ai/openai.h"
#include "ai_test_util.h"

namespace sonvale::ai {
namespace {

using namespace testutil;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// The prompts that run() sends when no ChatRequest is given, with the keys in sorted order as in
// the real body.
constexpr const char* kMessages =
    R"("messages":[{"content":"You are terse.","role":"system"},{"content":"Say hi","role":"user"}])";

TEST(ChatCompletions, RequestShapes) {
  struct Case {
    ProviderKind kind;
    const char* base_path;  // appended to the server's URL
    std::optional<std::string> model;
    const char* key;
    const char* path;
    std::string body;
  };
  // Builds the expected body in sorted key order. That is why extra comes last: "thinking" sorts
  // after "temperature". The long number is 0.2 held as a float and widened to double, so a change
  // of type along the way would break the comparison.
  auto body = [](const char* model, const char* extra = "") {
    return std::string(R"({"max_tokens":300,)") + kMessages + R"(,"model":")" + model +
           R"(","stream":true,"temperature":0.20000000298023224)" + extra + "}";
  };
  // Only trailing slashes are trimmed from the base: "/api/" gives /api/v1/chat/completions, and a
  // base that already ends in /v1 gets a second one. Deepseek's path has no /v1, and its body
  // switches thinking off. The compat row shows that a key of one blank counts as present and is
  // sent unchanged.
  const Case cases[] = {
      {ProviderKind::Openai, "/api/", {}, "sk-1", "/api/v1/chat/completions", body("gpt-4o-mini")},
      {ProviderKind::Openai, "/v1", "gpt-x", "sk-1", "/v1/v1/chat/completions", body("gpt-x")},
      {ProviderKind::Mistral, "//", {}, "k", "/v1/chat/completions", body("mistral-small-latest")},
      {ProviderKind::Minimax, "", {}, "k", "/v1/chat/completions", body("MiniMax-M2")},
      {ProviderKind::OpenaiCompat, "/compat", {}, " ", "/compat/v1/chat/completions", body("gpt-4o-mini")},
      {ProviderKind::Deepseek, "/", {}, "k", "/chat/completions",
       body("deepseek-flash", R"(,"thinking":{"type":"disabled"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    FakeHttpServer server;
    server.enqueue(FakeResponse::stream({sse_lines({"[DONE]"})}));
    auto o = run(ProviderConfig{c.kind, server.url(c.base_path), c.key, c.model});
    EXPECT_EQ(o.events, Events{Done()});
    EXPECT_TRUE(o.result);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + c.key);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_FALSE(reqs[0].header("x-api-key"));
    // An Expect header would make the client hold back the body until the server agrees to take
    // it.
    EXPECT_FALSE(reqs[0].header("expect"));
  }
}

TEST(ChatCompletions, Lines) {
  struct Case {
    std::string line;
    Events events;
    bool finished;
  };
  // The data: prefix must open the line, and [DONE] is matched with its case, though blanks around
  // it are ignored. Blanks inside content are kept. A finish_reason of string type ends the
  // answer, even an empty one, while null does not. Text of the same choice goes out first, but
  // later choices are dropped: in the "length" row "b" is lost.
  const Case cases[] = {
      {"data: [DONE]", {Done()}, true},
      {"data:[DONE]  ", {Done()}, true},
      {"data: [done]", {}, false},
      {"data:", {}, false},
      {"data:    ", {}, false},
      {" data: [DONE]", {}, false},
      {"event: message", {}, false},
      {": keep-alive", {}, false},
      {R"(data: {"choices":null})", {}, false},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", {}, false},
      {R"(data: {"choices":[{"delta":{"content":" two words "}}]})", {D(" two words ")}, false},
      {R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", {D("a"), Done()}, true},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"},{"delta":{"content":"b"}}]})", {Done()}, true},
      {R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":null}]})", {D("x")}, false},
      {R"(data: {"choices":[{"finish_reason":""}]})", {Done()}, true},
      {R"(data: {"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})", {D("x"), D("y")}, false},
      // Unreadable chunks are skipped whole.
      {R"(data: {"choices":[{"delta":{"content":"x"}},{"delta":{"content":5}}]})", {}, false},
      {R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})", {}, false},
      {R"(data: {"choices":[{"delta":{"content":"x"}}]} trailing)", {}, false},
      // An error inside the stream ends the answer with its message.
      {R"(data: {"error":{"message":"overloaded","type":"server_error"}})", {E("openai stream error: overloaded")}, true},
      {R"(data: {"error":"bad key"})", {E("openai stream error: bad key")}, true},
      {R"(data: {"error":{"code":7}})", {E(R"(openai stream error: {"code":7})")}, true},
  };
  // The name given here becomes the label in error texts. One object serves every row, so a line
  // must not leave state behind that changes the next.
  ChatCompletionsFormat fmt("openai");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = feed_lines({c.line}, [&](const std::string& l, Emitter& out) { return fmt.handle_line(l, out); });
    EXPECT_EQ(o.events, c.events);
    // As a single line is fed, index 0 is the only place where the stream can have ended.
    EXPECT_EQ(o.finished_at == 0, c.finished);
  }
}

// Whole calls against the fake server: events and results.
TEST(ChatCompletions, Streams) {
  struct Case {
    const char* name;
    ProviderKind kind;
    FakeResponse response;
    Events events;
    const char* result;  // "<ok>", or the start of the error text
  };
  const std::string hel = R"({"choices":[{"delta":{"content":"Hel"}}]})";
  const std::string lo = R"({"choices":[{"delta":{"content":"lo"}}]})";
  // The first row splits "data:" between two pieces and mixes CRLF with LF, so lines must be
  // joined before they are parsed. Mistral and Minimax share the openai label in errors, as the
  // 599 row shows for Minimax, while Deepseek has its own. A refused status becomes an event with
  // a good result; a cut body keeps "Hel", adds no Done and fails the result.
  Case cases[] = {
      {"answer in pieces", ProviderKind::Openai,
       FakeResponse::stream({"data: " + hel + "\r\n\r\nda", "ta: " + lo + "\n\n", "data: [DONE]\n\n"}, 5ms),
       {D("Hel"), D("lo"), Done()}, "<ok>"},
      {"lines after [DONE] are not read", ProviderKind::Openai,
       FakeResponse::stream({sse_lines({hel, "[DONE]", lo})}), {D("Hel"), Done()}, "<ok>"},
      {"body ends without an end marker", ProviderKind::Mistral, FakeResponse::stream({sse_lines({hel})}),
       {D("Hel"), Done()}, "<ok>"},
      {"an unterminated last line is lost", ProviderKind::Openai,
       FakeResponse::stream({sse_lines({hel}), "data: " + lo}), {D("Hel"), Done()}, "<ok>"},
      {"refused status", ProviderKind::Openai, FakeResponse::text(429, "slow down"),
       {E("openai 429 Too Many Requests: slow down")}, "<ok>"},
      {"status without a phrase", ProviderKind::Minimax, FakeResponse::text(599, "x"),
       {E("openai 599 <unknown status code>: x")}, "<ok>"},
      {"deepseek status", ProviderKind::Deepseek, FakeResponse::json(401, R"({"error":"no"})"),
       {E(R"(deepseek 401 Unauthorized: {"error":"no"})")}, "<ok>"},
      {"body cut mid-stream", ProviderKind::Openai,
       FakeResponse::stream({sse_lines({hel})}).then(FakeResponse::Ending::Close), {D("Hel")}, "openai stream: "},
      {"deepseek body cut", ProviderKind::Deepseek,
       FakeResponse::stream({sse_lines({hel})}).then(FakeResponse::Ending::Reset), {D("Hel")}, "deepseek stream: "},
      {"error inside the stream", ProviderKind::OpenaiCompat,
       FakeResponse::stream({sse_lines({hel, R"({"error":{"message":"quota"}})"})}),
       {D("Hel"), E("openai stream error: quota")}, "<ok>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // The move empties the row's response, so the loop needs a non-const row and can use it once.
    server.enqueue(std::move(c.response));
    // The key must not be empty here, or the call would stop at the missing-key event before
    // reaching the server.
    auto o = run(ProviderConfig{c.kind, server.url(), "k", {}});
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(o.result_text().rfind(c.result, 0), 0u) << o.result_text();
  }
}

TEST(ChatCompletions, ErrorBodyCutShortCountsAsEmpty) {
  FakeHttpServer server;
  auto r = FakeResponse::text(500, "");
  // A chunked body ends with a zero-length chunk. Closing the connection before it lets the client
  // notice that the body is incomplete, which a plain close without framing would not.
  r.framing = FakeResponse::Framing::Chunked;
  r.pieces = {{0ms, "half of it"}};
  r.ending = FakeResponse::Ending::Close;
  server.enqueue(r);
  auto o = run(ProviderConfig{ProviderKind::Openai, server.url(), "k", {}});
  // The part that did arrive, "half of it", is thrown away, so the message stops after the colon.
  // The status is still reported as an event, and the failed read does not spoil the result.
  EXPECT_EQ(o.events, Events{E("openai 500 Internal Server Error: ")});
  EXPECT_TRUE(o.result);
}

TEST(ChatCompletions, FailuresBeforeAnyAnswer) {
  // No key: an event, no request.
  FakeHttpServer server;
  for (auto kind : {ProviderKind::Openai, ProviderKind::Deepseek, ProviderKind::Mistral}) {
    auto o = run(ProviderConfig{kind, server.url(), {}, {}});
    EXPECT_EQ(o.events, Events{E("missing api key")});
    EXPECT_TRUE(o.result);
  }
  // The server is shared by the three calls, so an empty list proves that none of them sent a
  // request.
  EXPECT_TRUE(server.requests().empty());

  // Nothing listening, or no usable URL: the result, no event.
  struct Case {
    ProviderKind kind;
    std::string url;
    const char* prefix;
  };
  // A refused connection, an empty URL and an unsupported scheme fail in the same way, with the
  // provider's label in front. Minimax again reports as openai.
  const Case cases[] = {
      {ProviderKind::Openai, "http://127.0.0.1:" + std::to_string(testing::closed_port()), "openai http: "},
      {ProviderKind::Minimax, "http://127.0.0.1:" + std::to_string(testing::closed_port()), "openai http: "},
      {ProviderKind::Deepseek, "http://127.0.0.1:" + std::to_string(testing::closed_port()), "deepseek http: "},
      {ProviderKind::Openai, "", "openai http: "},
      {ProviderKind::Openai, "ftp://127.0.0.1", "openai http: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = run(ProviderConfig{c.kind, c.url, "k", {}});
    EXPECT_TRUE(o.events.empty());
    // This has to stop the test, because error() below may be read only when the result holds one.
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text().rfind(c.prefix, 0), 0u) << o.result.error().text();
    // Something must follow the prefix, so the message also gives a reason.
    EXPECT_GT(o.result.error().text().size(), std::string(c.prefix).size());
  }
}

TEST(ChatCompletions, KeyThatCannotBeAHeaderIsRefusedBeforeSending) {
  FakeHttpServer server;
  // The CR LF would end the Authorization line early and start a second header, so the key cannot
  // be sent as a header value.
  auto o = run(ProviderConfig{ProviderKind::Openai, server.url(), "k\r\nX-Injected: 1", {}});
  EXPECT_TRUE(o.events.empty());
  ASSERT_FALSE(o.result);
  // The message names the header but leaves out its value, which keeps the key out of error texts.
  EXPECT_EQ(o.result.error().text(), "openai http: invalid HTTP header `Authorization`");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sonvale::ai
