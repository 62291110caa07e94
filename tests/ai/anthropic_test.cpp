/*
 * Drives the Anthropic-format provider against a scripted local HTTP server, both in its direct
 * form, which sends an x-api-key, and in its cloud form, which sends a bearer token and reports
 * failures as cloud_ai_error codes. Line handling is tested alone through handle_line; whole calls
 * go through run, which drains the events after stream_chat has returned. The two forms often get
 * the same bytes, with their expected events side by side. The cloud form takes its address from
 * SONVALE_API_BASE and not from the config, so a ScopedEnv must be alive around its calls.
 */
#include <gtest/gtest.h>

#include "ai/anthropic.h"
#include "ai_test_util.h"

namespace sonvale::ai {
namespace {

using namespace testutil;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// The payloads are bare JSON without a data prefix, so that event() can wrap them and the line
// cases can vary the prefix themselves.
const std::string kDelta1 = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})";
const std::string kDelta2 = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}})";
const std::string kStop = R"({"type":"message_stop"})";

// One server-sent event; the empty line ends it. The event line is there only as on the wire: the
// reader goes by the type inside the JSON and must skip that line.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// Place of a header in the order received, matched with exact case. An absent name gives SIZE_MAX,
// so an absent first header makes the less-than checks fail.
size_t header_index(const testing::RecordedRequest& r, const std::string& name) {
  for (size_t i = 0; i < r.headers.size(); ++i)
    if (r.headers[i].first == name) return i;
  return SIZE_MAX;
}

TEST(Anthropic, RequestShapes) {
  FakeHttpServer server;
  // One reply for each of the two calls. A stop with no text before it still counts as a complete
  // answer and gives a single Done.
  server.enqueue(FakeResponse::stream({event("message_stop", kStop)}));
  server.enqueue(FakeResponse::stream({event("message_stop", kStop)}));

  // The base ends in a slash and the model is empty: the target must still be /v1/messages with
  // one slash, and the body must carry the default model.
  auto a = run(ProviderConfig{ProviderKind::Anthropic, server.url("/"), "ak", {}});
  EXPECT_EQ(a.events, Events{Done()});
  {
    ScopedEnv base("SONVALE_API_BASE", server.url("/").c_str());
    // The config's address and model are both set to values that must not show up: the request
    // still reaches this server and names the cloud's own model.
    auto c = run(ProviderConfig{ProviderKind::SonvaleCloud, "http://ignored.example", "tok", "ignored"},
                 ChatRequest{"", "Say hi", 64, 0.7f});
    EXPECT_EQ(c.events, Events{Done()});
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);

  EXPECT_EQ(reqs[0].target, "/v1/messages");
  // Bodies are compared as text, so the key order, here alphabetical, is part of the check. The
  // sample request's temperature of 0.2 must not appear.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":300,"messages":[{"content":"Say hi","role":"user"}],"model":"claude-haiku-4-5",)"
            R"("stream":true,"system":"You are terse."})");
  EXPECT_EQ(reqs[0].header("x-api-key"), "ak");
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_LT(header_index(reqs[0], "x-api-key"), header_index(reqs[0], "anthropic-version"));
  EXPECT_LT(header_index(reqs[0], "anthropic-version"), header_index(reqs[0], "Content-Type"));

  EXPECT_EQ(reqs[1].target, "/v1/ai/messages");
  // An empty system text is still sent as an empty string instead of being left out, and again no
  // temperature is sent, although the request has 0.7.
  EXPECT_EQ(reqs[1].body,
            R"({"max_tokens":64,"messages":[{"content":"Say hi","role":"user"}],"model":"claude-haiku-5-5",)"
            R"("output_config":{"effort":"low"},"stream":true,"system":""})");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");
  EXPECT_FALSE(reqs[1].header("x-api-key"));
  EXPECT_EQ(reqs[1].header("anthropic-version"), "2023-06-01");
}

TEST(Anthropic, Lines) {
  // One line with what each form makes of it. The finished flag is checked on the direct form
  // only.
  struct Case {
    std::string line;
    Events events;  // kind "anthropic"
    Events cloud_events;
    bool finished;
  };
  // The space after the colon is optional. Deltas whose text is missing, null, empty or not a
  // string are skipped without ending the answer. An error event ends it even with no message, but
  // an error that is a string instead of an object is ignored.
  const Case cases[] = {
      {"data: " + kStop, {Done()}, {Done()}, true},
      {"data:" + kStop, {Done()}, {Done()}, true},
      {"data: " + kDelta1, {D("Hi")}, {D("Hi")}, false},
      {"event: content_block_delta", {}, {}, false},
      {": ping", {}, {}, false},
      {"data", {}, {}, false},
      {"data:   ", {}, {}, false},
      {R"(data: {"type":"content_block_delta","delta":{}})", {}, {}, false},
      {R"(data: {"type":"content_block_delta","delta":{"text":null}})", {}, {}, false},
      {R"(data: {"type":"content_block_delta","delta":{"text":""}})", {}, {}, false},
      {R"(data: {"type":"content_block_delta","delta":{"text":5}})", {}, {}, false},
      {R"(data: {"type":"content_block_delta"})", {}, {}, false},
      {R"(data: {"type":"ping"})", {}, {}, false},
      {R"(data: {"type":7})", {}, {}, false},
      {R"(data: {"delta":{"text":"x"}})", {}, {}, false},
      {R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {E("anthropic stream error: Overloaded")}, {E("cloud_ai_error:unavailable")}, true},
      {R"(data: {"type":"error"})", {E("anthropic stream error: ")}, {E("cloud_ai_error:unavailable")}, true},
      {R"(data: {"type":"error","error":{"message":null}})", {E("anthropic stream error: ")},
       {E("cloud_ai_error:unavailable")}, true},
      {R"(data: {"type":"error","error":"x"})", {}, {}, false},
  };
  auto api = Anthropic::from_cfg(ProviderConfig{ProviderKind::Anthropic, {}, "k", {}});
  // A copy with one flag changed, so a difference between the two results can only come from that
  // flag.
  auto cloud = api;
  cloud.cloud = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = feed_lines({c.line}, [&](const std::string& l, Emitter& out) { return api.handle_line(l, out); });
    EXPECT_EQ(o.events, c.events);
    // With a single line fed, finished_at is 0 if the line ended the answer and stays -1
    // otherwise.
    EXPECT_EQ(o.finished_at == 0, c.finished);
    auto oc = feed_lines({c.line}, [&](const std::string& l, Emitter& out) { return cloud.handle_line(l, out); });
    EXPECT_EQ(oc.events, c.cloud_events);
  }
}

TEST(Anthropic, Streams) {
  struct Case {
    const char* name;
    FakeResponse response;
    Events events;
    Events cloud_events;
    const char* result;  // for "anthropic"; the cloud always succeeds
  };
  // Two text deltas and no stop, so each case decides how the answer ends.
  const std::string full = event("message_start", R"({"type":"message_start"})") +
                           event("content_block_delta", kDelta1) + event("content_block_delta", kDelta2);
  // The first case cuts the stream at byte 40. The first event line takes 21 bytes and the data
  // prefix 6, so the cut falls 13 bytes into the first JSON text and the reader has to join the
  // halves. In the last case the direct form gives a failed status and no error event, while the
  // cloud form gives an event and success.
  Case cases[] = {
      {"complete answer; lines after the stop are dropped",
       FakeResponse::stream({full.substr(0, 40), full.substr(40), event("message_stop", kStop) + "data: " + kDelta1 + "\n"}),
       {D("Hi"), D(" there"), Done()}, {D("Hi"), D(" there"), Done()}, "<ok>"},
      {"stop on a last line without a line feed", FakeResponse::stream({full, "data: " + kStop}),
       {D("Hi"), D(" there"), Done()}, {D("Hi"), D(" there"), Done()}, "<ok>"},
      {"body ends before the stop", FakeResponse::stream({full}),
       {D("Hi"), D(" there"), E("anthropic stream ended before the answer was complete")},
       {D("Hi"), D(" there"), E("cloud_ai_error:unavailable")}, "<ok>"},
      {"refused status", FakeResponse::json(404, R"({"error":"nope"})"),
       {E(R"(anthropic 404 Not Found: {"error":"nope"})")}, {E("cloud_ai_error:failed")}, "<ok>"},
      {"body cut", FakeResponse::stream({full}).then(FakeResponse::Ending::Close), {D("Hi"), D(" there")},
       {D("Hi"), D(" there"), E("cloud_ai_error:unavailable")}, "anthropic stream: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Queued twice because each form makes its own call.
    server.enqueue(c.response);
    server.enqueue(c.response);
    auto o = run(ProviderConfig{ProviderKind::Anthropic, server.url(), "k", {}});
    EXPECT_EQ(o.events, c.events);
    // A starts-with test: what follows "anthropic stream: " is the transport's own text and may
    // vary.
    EXPECT_EQ(o.result_text().rfind(c.result, 0), 0u) << o.result_text();
    ScopedEnv base("SONVALE_API_BASE", server.url().c_str());
    auto oc = run(ProviderConfig{ProviderKind::SonvaleCloud, {}, "tok", {}});
    EXPECT_EQ(oc.events, c.cloud_events);
    EXPECT_TRUE(oc.result) << oc.result_text();
  }
}

TEST(Anthropic, CloudStatusCodes) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  };
  // Only 503 looks at the body: cloud_paused gives paused, anything else unavailable. A status
  // without a code of its own, such as 404, becomes failed.
  const Case cases[] = {
      {401, "", "cloud_ai_error:unauthorized"},
      {402, "", "cloud_ai_error:no_credits"},
      {413, "", "cloud_ai_error:too_large"},
      {429, "", "cloud_ai_error:busy"},
      {502, "", "cloud_ai_error:unavailable"},
      {503, R"({"error":"cloud_paused"})", "cloud_ai_error:paused"},
      {503, R"({"error":"other"})", "cloud_ai_error:unavailable"},
      {404, "", "cloud_ai_error:failed"},
  };
  FakeHttpServer server;
  ScopedEnv base("SONVALE_API_BASE", server.url().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.enqueue(FakeResponse::json(c.status, c.body));
    auto o = run(ProviderConfig{ProviderKind::SonvaleCloud, {}, "tok", {}});
    EXPECT_EQ(o.events, Events{E(c.text)});
    EXPECT_TRUE(o.result);
  }
}

TEST(Anthropic, FailuresBeforeAnyAnswer) {
  // Null unsets the variable, so the cloud call without a key further down cannot pick up a token
  // from the environment.
  ScopedEnv token("SONVALE_DEVICE_TOKEN", nullptr);
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());

  // The port is closed, yet the result is the key error: the empty key is noticed before any
  // connection is tried.
  auto a = run(ProviderConfig{ProviderKind::Anthropic, dead, "", {}});
  EXPECT_EQ(a.events, Events{E("missing api key")});
  EXPECT_TRUE(a.result);

  // With a key the connection is tried and fails. The direct form reports that through the status
  // alone, with no event for the reader.
  auto b = run(ProviderConfig{ProviderKind::Anthropic, dead, "k", {}});
  EXPECT_TRUE(b.events.empty());
  ASSERT_FALSE(b.result);
  EXPECT_EQ(b.result.error().text().rfind("anthropic http: ", 0), 0u);

  ScopedEnv base("SONVALE_API_BASE", dead.c_str());
  // No token ends the call before connecting; otherwise this would be unavailable, as in the next
  // call, which has a token and meets the closed port.
  auto c = run(ProviderConfig{ProviderKind::SonvaleCloud, {}, {}, {}});
  EXPECT_EQ(c.events, Events{E("cloud_ai_error:unauthorized")});
  auto d = run(ProviderConfig{ProviderKind::SonvaleCloud, {}, "tok", {}});
  EXPECT_EQ(d.events, Events{E("cloud_ai_error:unavailable")});
  EXPECT_TRUE(d.result);
}

// The device token never travels in clear text to another machine, and
// never follows a redirect to another origin.
TEST(Anthropic, CloudTokenStaysWithItsHost) {
  {
    ScopedEnv base("SONVALE_API_BASE", "http://sonvale.invalid");
    auto o = run(ProviderConfig{ProviderKind::SonvaleCloud, {}, "tok", {}});
    EXPECT_EQ(o.events, Events{E("cloud_ai_error:unavailable")});
  }
  FakeHttpServer cloud, elsewhere;
  // A 307 asks for the same method and body to be sent again, so following it would repeat the
  // whole POST. The second server has another port and is therefore another origin; the redirect
  // is treated as a plain refused status.
  cloud.enqueue(FakeResponse::text(307, "").with_header("Location", elsewhere.url("/v1/ai/messages")));
  ScopedEnv base("SONVALE_API_BASE", cloud.url().c_str());
  auto o = run(ProviderConfig{ProviderKind::SonvaleCloud, {}, "tok", {}});
  EXPECT_EQ(o.events, Events{E("cloud_ai_error:failed")});
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace sonvale::ai
