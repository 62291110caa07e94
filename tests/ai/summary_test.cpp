// Meeting summaries against a fake OpenAI-compatible server.
#include <gtest/gtest.h>

#include "ai/meeting_summary.h"
#include "core/runtime.h"
#include "library/store_fixtures.h"
#include "support/fake_http_server.h"

namespace sonvale::store_test {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// The audio path points to no real file; the text for the summary comes from the transcription or
// the utterances.
Recording make_recording(std::string id) {
  Recording r;
  r.id = std::move(id);
  r.title = "Standup";
  r.date = "2026-01-02T03:04:05+00:00";
  r.duration = 59.99;
  r.file_path = "/nowhere/" + r.id + ".wav";
  r.transcription = "we shipped it";
  return r;
}

// Writes each delta as one chat completion event followed by a blank line. With done false the
// closing marker is left out, so the client has no sign that the answer is complete.
std::string sse(const std::vector<std::string>& deltas, bool done = true) {
  std::string out;
  for (const auto& d : deltas)
    out += "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", d}}}}})}}.dump() + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

// Connects a test database and a provider config that points at the fake server, so a summary runs
// through the real client code. Each test queues its responses before the calls that use them up
// in the same order.
class SummaryTest : public StoreTest {
 protected:
  ai::ProviderConfig cfg(std::optional<std::string> model = std::string("m1")) {
    ai::ProviderConfig c;
    c.kind = ai::ProviderKind::OpenaiCompat;
    c.url = server.url("/v1");
    c.api_key = "test-key";
    c.model = std::move(model);
    return c;
  }
  Result<Recording> summarize(const std::string& id, std::chrono::milliseconds limit = 30s,
                              std::optional<std::string> model = std::string("m1")) {
    // The short template makes the user message predictable: title, then transcript.
    return recordings::generate_meeting_summary(*db, runtime, id, cfg(std::move(model)), "T={title} {transcript}",
                                                limit);
  }

  FakeHttpServer server;
  Runtime runtime;
};

TEST(SummaryText, TranscriptLinesAndTemplate) {
  Recording r = make_recording("a");
  r.utterances = std::vector<Utterance>{{2, 5.9, 7.0, " Hello "}, {std::nullopt, 4505, 4506, "Bye"}};
  // Seconds are cut, not rounded, so 5.9 shows as 0:05. Minutes do not roll over into hours: 4505
  // s is 75 minutes and 5 seconds. A missing speaker becomes "?" and the text is trimmed.
  EXPECT_EQ(recordings::transcript_for_summary(r), "[0:05] SP 2: Hello\n[75:05] SP ?: Bye");
  r.utterances = std::vector<Utterance>{{1, -3, 0, "x"}, {1, std::nan(""), 0, "y"}};
  // Negative and NaN start times both show as 0:00.
  EXPECT_EQ(recordings::transcript_for_summary(r), "[0:00] SP 1: x\n[0:00] SP 1: y");
  // An empty utterance list counts as none, so the plain transcription is used. With that gone
  // too, the result is an empty string.
  r.utterances = std::vector<Utterance>{};
  EXPECT_EQ(recordings::transcript_for_summary(r), "we shipped it");
  r.transcription.reset();
  EXPECT_EQ(recordings::transcript_for_summary(r), "");

  struct Case {
    double duration;
    const char* text;
  };
  // Unlike the line times above, a duration does use hours: 3725 s is 1 h, 2 min and 5 s. The
  // title appears twice in the template to show that every occurrence is filled.
  for (auto [duration, text] : {Case{59.99, "Standup 0:59 Standup"}, Case{3725, "Standup 1:02:05 Standup"},
                                Case{-4, "Standup 0:00 Standup"}}) {
    r.duration = duration;
    EXPECT_EQ(recordings::render_summary_template("{title} {duration} {title}", r, ""), text);
  }
  // Placeholders inside the title are filled by the later steps; those inside
  // the transcript stay.
  r.title = "{date}";
  EXPECT_EQ(recordings::render_summary_template("{title}|{transcript}", r, "{title}"),
            "2026-01-02T03:04:05+00:00|{title}");
}

TEST(SummaryText, TimeLimitIsClamped) {
  // Limits are held between 30 s and 300 s, and no setting at all means 120 s.
  EXPECT_EQ(recordings::summary_time_limit(1000), 30000ms);
  EXPECT_EQ(recordings::summary_time_limit(1000000), 300000ms);
  EXPECT_EQ(recordings::summary_time_limit(45000), 45000ms);
  EXPECT_EQ(recordings::summary_time_limit(std::nullopt), 120000ms);
}

TEST_F(SummaryTest, StoresTheTrimmedAnswerWithProviderAndModel) {
  ASSERT_TRUE(db->insert_or_replace(make_recording("r1")));
  // The deltas are joined first and trimmed after, so the blank before "text" survives while the
  // outer ones go.
  server.enqueue(FakeResponse::stream({sse({"  Summary", " text\n"})}));
  auto r = summarize("r1");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->meeting_summary);
  EXPECT_EQ(r->meeting_summary->content, "Summary text");
  EXPECT_EQ(r->meeting_summary->provider, "openai-compat");
  EXPECT_EQ(r->meeting_summary->model, "m1");
  // Reads the recording again to show that the summary returned is also the one stored.
  EXPECT_EQ((*db->get("r1"))->meeting_summary, r->meeting_summary);

  auto req = server.requests().at(0);
  Json body = Json::parse(req.body);
  EXPECT_EQ(body["max_tokens"], 2200);
  const std::string system = body["messages"][0]["content"];
  // Pins the length of the system message in bytes, so a change to its wording will usually need a
  // new number here.
  EXPECT_EQ(system.size(), 192u);
  EXPECT_EQ(body["messages"][1]["content"], "T=Standup we shipped it");
}

TEST_F(SummaryTest, ModelIsKeptOnlyWhenNotBlank) {
  ASSERT_TRUE(db->insert_or_replace(make_recording("r1")));
  server.enqueue(FakeResponse::stream({sse({"ok"})}));
  // A blank model does not stop the summary; it is merely not recorded. The second call shows that
  // any other name is stored as given, blanks included.
  auto blank = summarize("r1", 30s, std::string("   "));
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_FALSE(blank->meeting_summary->model.has_value());
  server.enqueue(FakeResponse::stream({sse({"ok"})}));
  auto spaced = summarize("r1", 30s, std::string(" m2 "));
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(spaced->meeting_summary->model, " m2 ");
}

TEST_F(SummaryTest, FailuresStoreNothing) {
  Recording earlier = make_recording("r1");
  // This older summary is the witness: it must still be there after all the failures below.
  earlier.meeting_summary = MeetingSummary{"old", "2025-01-01T00:00:00+00:00", "openai", std::nullopt};
  ASSERT_TRUE(db->insert_or_replace(earlier));
  Recording silent = make_recording("r2");
  silent.transcription = " \n ";
  ASSERT_TRUE(db->insert_or_replace(silent));

  EXPECT_EQ(summarize("missing").error().text(), "Recording not found");
  EXPECT_EQ(summarize("r2").error().text(), "No transcript is available for this recording");
  // The missing recording and the blank transcript are both refused before anything is sent to the
  // provider.
  EXPECT_TRUE(server.requests().empty());

  // The stream itself succeeds, but only white space remains, which counts as a failure once
  // trimmed.
  server.enqueue(FakeResponse::stream({sse({"  ", "\n"})}));
  EXPECT_EQ(summarize("r1").error().text(), "The AI provider returned an empty summary");

  server.enqueue(FakeResponse::json(401, R"({"error":{"message":"bad key"}})"));
  auto refused = summarize("r1");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());

  // Two deltas, then silence past the limit: nothing of them is kept.
  server.enqueue(FakeResponse::stream({sse({"part one", "part two"}, /*done=*/false)}).then(FakeResponse::Ending::Stall));
  // The stream has no end marker and then stalls, so the 300 ms limit is what ends the call.
  EXPECT_EQ(summarize("r1", 300ms).error().text(), "The AI provider took too long to answer");

  EXPECT_EQ((*db->get("r1"))->meeting_summary->content, "old");
}

TEST_F(SummaryTest, MissingKeyTextPassesThrough) {
  ASSERT_TRUE(db->insert_or_replace(make_recording("r1")));
  ai::ProviderConfig c;
  c.kind = ai::ProviderKind::Openai;
  c.url = server.url("/v1");
  // The config has an address but no key, and this kind requires one. The provider's own error
  // text must reach the caller unchanged.
  auto r = recordings::generate_meeting_summary(*db, runtime, "r1", c, "{transcript}", 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing api key");
}

}  // namespace
}  // namespace sonvale::store_test
