/*
 * Runs a real BridgeServer on a loopback port and talks to it as a page would, over HTTP and over
 * WebSockets. The fixture registers small commands on a Router, starts the server and keeps the
 * bearer token in auth, which the tests send with their requests. Calls go through /ipc/<command>
 * or through messages on /bridge, and the tests compare the replies, often byte for byte. Other
 * tests cover access checks, events, shutdown, local files under /asset/ and the page itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "bridge/server.h"
#include "commands/coach.h"
#include "core/app.h"
#include "core/router.h"
#include "support/bridge_client.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::WsClient;

class BridgeTest : public ::testing::Test {
 protected:
  // The router is built from app, so app has to be declared before it among the members.
  BridgeTest() : router(app) {
    router.add("echo_args", Mode::Task, {}, [](CommandContext& c) -> Result<Json> { return c.call.args; });
    router.add("needs_name", Mode::Task, {"name"},
               [](CommandContext& c) -> Result<Json> { return Json(c.args.req<std::string>("name")); });
    router.add("who_calls", Mode::Task, {}, [](CommandContext& c) -> Result<Json> { return Json(c.window); });
    router.add("fails_plain", Mode::Task, {}, [](CommandContext&) -> Result<Json> { return Error("it failed"); });
    router.add("fails_object", Mode::Task, {}, [](CommandContext&) -> Result<Json> {
      return Error::object(Json{{"kind", "Local"}, {"detail", "bad wav"}});
    });
    // Takes its input as a raw body with the x-language header beside it. The reply gives the byte
    // count and the language, so a test can tell that both arrived.
    router.add("local_stt_transcribe_pcm", Mode::Task, Params::raw_body({"x-language"}),
               [](CommandContext& c) -> Result<Json> {
                 if (!c.args.raw_body()) return Error("expected a raw PCM body");
                 return Json{{"bytes", c.args.raw_body()->size()},
                             {"language", c.args.header("x-language").value_or("")}};
               });
    // A large value written as text, with a string id and an ill-formed
    // byte repaired in the error, as the tree writer would.
    router.add_text("big_text", Mode::Task, {"fail"}, [](CommandContext& c) -> Result<JsonText> {
      if (c.args.opt<bool>("fail").value_or(false)) return Error("bad \xC3 byte");
      return JsonText{big_text_value()};
    });
    fs::create_directories(home.home() / "Sonvale/Recordings");
    BridgeOptions opt;
    opt.asset_scope = home.home() / "Sonvale/Recordings";
    // One MiB, small enough for a test to exceed cheaply.
    opt.max_body = 1 << 20;
    server = std::make_unique<BridgeServer>(app, router, opt);
    // The port is known only after start() returns, and requests need it both to connect and to
    // name the right Host and Origin.
    port = server->start();
    auth = {{"Authorization", "Bearer " + server->token()}};
  }
  // Stops the server while app, router and the temporary home still exist; the members are
  // destroyed only after this body has run.
  ~BridgeTest() override { server->stop(); }

  // Builds 60000 small objects, about 2.15 million bytes in all. The \n is inside a raw string, so
  // it is a backslash and an n, a valid JSON escape. Being static, the text is built once, and the
  // handler and the test compare the same bytes.
  static const std::string& big_text_value() {
    static const std::string text = [] {
      std::string t = "[";
      for (int i = 0; i < 60000; ++i) t += (i ? "," : "") + std::string(R"({"k":"ñandú \n línea","n":)") + std::to_string(i) + "}";
      return t + "]";
    }();
    return text;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  testing::TempHome home;
  App app;
  Router router;
  std::unique_ptr<BridgeServer> server;
  uint16_t port = 0;
  std::map<std::string, std::string> auth;
};

// Reads one message and parses it. If none arrives it returns a marker string, so a comparison
// fails with a readable value instead of dereferencing an empty optional.
Json next_json(WsClient& ws) {
  auto m = ws.read();
  if (!m) return Json("<no message>");
  return Json::parse(*m);
}

// The token in the address is exchanged for a cookie by a 303 redirect to the same address without
// the token.
TEST_F(BridgeTest, TokenOpensASessionCookieAndLeavesTheAddress) {
  auto r = http_request(port, "GET", "/?token=" + server->token());
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers["location"], "/");
  const std::string cookie = r.headers["set-cookie"];
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Keeps only name=value, the part before the first semicolon; attributes such as HttpOnly are
  // not sent back by a client.
  const std::string pair = cookie.substr(0, cookie.find(';'));

  auto ipc = http_request(port, "POST", "/ipc/echo_args", {{"Cookie", pair}}, R"({"a":1})");
  EXPECT_EQ(ipc.status, 200);
  EXPECT_EQ(ipc.body, R"({"a":1})");

  // Only the token parameter is dropped: /index.html?x=1&token=... redirects to /index.html?x=1.
  auto kept = http_request(port, "GET", "/index.html?x=1&token=" + server->token());
  EXPECT_EQ(kept.headers["location"], "/index.html?x=1");
}

TEST_F(BridgeTest, RefusalsRunNothing) {
  // Counts handler runs, so a refusal that still executed the command would show. It is atomic
  // because the handler need not run on the test's thread, and the handler holds a reference to
  // it.
  std::atomic<int> runs{0};
  router.add("counted", Mode::Task, {}, [&](CommandContext&) -> Result<Json> {
    ++runs;
    return Json();
  });
  const std::string p = std::to_string(port);
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
  };
  // Missing or wrong credentials give 401. The other cases carry the valid token and still get 403
  // for their Host or Origin, so a good token doesn't make up for a foreign address. The port in
  // Host counts too.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong bearer", {{"Authorization", "Bearer 0000"}}, 401},
      {"wrong cookie", {{"Cookie", "sonvale_session=nope"}}, 401},
      {"foreign host", {{"Authorization", auth["Authorization"]}, {"Host", "evil.example:" + p}}, 403},
      {"host on another port", {{"Authorization", auth["Authorization"]}, {"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", {{"Authorization", auth["Authorization"]}, {"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http_request(port, "POST", "/ipc/counted", c.headers, "{}").status, c.status);
    // The WebSocket handshake must refuse with the same status as the HTTP call, since both lead
    // to the same commands.
    EXPECT_EQ(testing::ws_handshake_status(port, "/bridge?window=main", c.headers), c.status);
  }
  EXPECT_EQ(http_request(port, "GET", "/?token=wrong").status, 401);
  EXPECT_EQ(runs.load(), 0);

  // Same-origin requests (either loopback spelling) pass.
  auto ok = auth;
  ok["Origin"] = origin();
  EXPECT_EQ(http_request(port, "POST", "/ipc/counted", ok, "{}").status, 200);
  ok["Origin"] = "http://localhost:" + p;
  ok["Host"] = "localhost:" + p;
  EXPECT_EQ(http_request(port, "POST", "/ipc/counted", ok, "{}").status, 200);
  // Exactly the two accepted calls ran; with the earlier check for zero, this also shows that the
  // counter works.
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(BridgeTest, IpcAnswersValuesAndErrors) {
  struct Case {
    const char* cmd;
    const char* body;
    int status;
    const char* reply;
  };
  // An empty body counts as an empty argument object, while an array is refused. Errors are JSON
  // values as well, so a plain error text arrives in quotes and an object error arrives as an
  // object.
  const Case cases[] = {
      {"echo_args", R"({"x":[1,2]})", 200, R"({"x":[1,2]})"},
      {"echo_args", "", 200, "{}"},
      {"fails_plain", "{}", 400, R"("it failed")"},
      {"fails_object", "{}", 400, R"({"kind":"Local","detail":"bad wav"})"},
      {"no_such_cmd", "{}", 400, R"("Command no_such_cmd not found")"},
      {"echo_args", "{not json", 400, R"("invalid JSON body")"},
      {"echo_args", "[1]", 400, R"("the body must be a JSON object of arguments")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.body);
    auto r = http_request(port, "POST", std::string("/ipc/") + c.cmd, auth, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // 2 << 20 is 2097152 bytes, twice the fixture's max_body of 1048576, so the size limit answers
  // with 413 before the content matters.
  auto big = http_request(port, "POST", "/ipc/echo_args", auth, std::string(2 << 20, ' '));
  EXPECT_EQ(big.status, 413);
  // The server is still there.
  EXPECT_EQ(http_request(port, "POST", "/ipc/echo_args", auth, "{}").status, 200);
}

TEST_F(BridgeTest, WebSocketCallsAndErrors) {
  // The window label in the address becomes c.window in the handlers, which who_calls returns
  // below.
  WsClient ws(port, "/bridge?window=widget", auth);
  ws.send_text(R"({"id":1,"cmd":"echo_args","args":{"k":"v"}})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":1,"ok":{"k":"v"}})");
  ws.send_text(R"({"id":2,"cmd":"who_calls"})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":2,"ok":"widget"})");
  ws.send_text(R"({"id":3,"cmd":"fails_object","args":{}})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":3,"err":{"kind":"Local","detail":"bad wav"}})");
  ws.send_text(R"({"id":4,"cmd":"nope_nope","args":{}})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":4,"err":"Command nope_nope not found"})");

  // Malformed messages are answered and the connection stays usable.
  for (const char* bad : {"{oops", "[1,2]", "42", R"({"cmd":"echo_args"})"}) {
    SCOPED_TRACE(bad);
    ws.send_text(bad);
    Json m = next_json(ws);
    EXPECT_TRUE(m["id"].is_null());
    EXPECT_TRUE(m["err"].is_string());
  }
  // Here the id is readable although the arguments are not an object, so the reply can still be
  // matched to its call.
  ws.send_text(R"({"id":5,"cmd":"echo_args","args":[1]})");
  EXPECT_EQ(next_json(ws)["id"], 5);
  // Null arguments count as none, and the command sees an empty object.
  ws.send_text(R"({"id":6,"cmd":"echo_args","args":null})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":6,"ok":{}})");
}

// An argument whose objects may not name a key twice: the repeat, which no
// parsed value keeps, is told on both transports; other keys and other
// commands keep the last value as before.
TEST_F(BridgeTest, RepeatedKeysAreRefusedWhereTheCommandSaysSo) {
  router.add("echo_input", Mode::Task, Params{"input", "other"}.with_unique_keys("input"),
             [](CommandContext& c) -> Result<Json> { return c.args.req<Json>("input"); });
  commands::register_coach_commands(router);
  // The quotes belong to the expected text: it is the error as a JSON string, which serves both as
  // the HTTP body and as the err member of a WebSocket reply.
  const std::string twice_a = R"("invalid args `input` for command `echo_input`: duplicate field `a`")";
  struct Case {
    const char* what;
    const char* cmd;
    std::string args;
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {"a plain call", "echo_input", R"({"input":{"a":1,"b":{"c":[{"d":2}]}}})", true, R"({"a":1,"b":{"c":[{"d":2}]}})"},
      {"a repeat in the input", "echo_input", R"({"input":{"a":1,"a":2}})", false, twice_a},
      {"a repeat deep inside", "echo_input", R"({"input":{"b":[{"c":1},{"c":1,"c":2}]}})", false,
       R"("invalid args `input` for command `echo_input`: duplicate field `c`")"},
      {"a repeat written with an escape", "echo_input", R"({"input":{"a":1,"\u0061":2}})", false, twice_a},
      {"the same key in two objects", "echo_input", R"({"input":{"x":{"a":1},"y":{"a":2},"a":3}})", true,
       R"({"x":{"a":1},"y":{"a":2},"a":3})"},
      {"a repeat in another argument", "echo_input", R"({"other":{"a":1,"a":2},"input":{"a":3}})", true, R"({"a":3})"},
      {"the input twice, the last one sound", "echo_input", R"({"input":{"a":1,"a":1},"input":{"a":2}})", true,
       R"({"a":2})"},
      {"the input twice, the last one repeating", "echo_input", R"({"input":{"a":1},"input":{"a":2,"a":3}})", false,
       twice_a},
      {"a command that does not refuse repeats", "echo_args", R"({"input":{"a":1,"a":2}})", true,
       R"({"input":{"a":2}})"},
      {"the elaborated answer", "ai_coach_elaborate",
       R"({"input":{"providerCfg":{"kind":"openai"},"systemDoc":"a","systemDoc":"b","transcript":"t"}})", false,
       R"("invalid args `input` for command `ai_coach_elaborate`: duplicate field `systemDoc`")"},
  };
  WsClient ws(port, "/bridge?window=main", auth);
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message is joined from text because a parsed value would already have lost the repeated
    // key. The HTTP call below sends the same arguments, so one table covers both transports.
    ws.send_text(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + c.cmd + R"(","args":)" + c.args + "}");
    EXPECT_EQ(next_json(ws).dump(), R"({"id":)" + std::to_string(id) + (c.ok ? R"(,"ok":)" : R"(,"err":)") + c.value + "}");
    auto r = http_request(port, "POST", std::string("/ipc/") + c.cmd, auth, c.args);
    EXPECT_EQ(r.status, c.ok ? 200 : 400);
    EXPECT_EQ(r.body, c.value);
  }
  // A message that names its arguments twice: the last ones count.
  ws.send_text(R"({"id":50,"cmd":"echo_input","args":{"input":{"a":1,"a":2}},"args":{"input":{"a":5}}})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":50,"ok":{"a":5}})");
  ws.send_text(R"({"id":51,"cmd":"echo_input","args":{"input":{"a":5}},"args":{"input":{"a":1,"a":2}}})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":51,"err":)" + twice_a + "}");
}

// A value written as text reaches both transports unchanged, framed as the
// tree of the same members would be.
TEST_F(BridgeTest, TextRepliesPassUnchanged) {
  const std::string& value = big_text_value();
  // Makes sure the reply is larger than 2097152 bytes, twice max_body: that limit is for requests
  // and must not cut replies.
  ASSERT_GT(value.size(), 2u << 20);
  WsClient ws(port, "/bridge?window=main", auth);
  ws.send_text(R"({"id":"a-7","cmd":"big_text","args":{}})");
  // Reads the raw text instead of using next_json, since parsing and dumping again could hide a
  // change in the bytes.
  auto m = ws.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"id":"a-7","ok":)" + value + "}");
  ws.send_text(R"({"id":8,"cmd":"big_text","args":{"fail":true}})");
  // C3 opens a two-byte sequence, but a space follows, so that one byte is replaced by U+FFFD and
  // the rest of the message stays.
  EXPECT_EQ(ws.read().value_or(""), "{\"id\":8,\"err\":\"bad \xEF\xBF\xBD byte\"}");

  auto ipc = http_request(port, "POST", "/ipc/big_text", auth, "{}");
  EXPECT_EQ(ipc.status, 200);
  EXPECT_EQ(ipc.headers["content-type"], "application/json");
  EXPECT_EQ(ipc.body, value);
  auto failed = http_request(port, "POST", "/ipc/big_text", auth, R"({"fail":true})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "\"bad \xEF\xBF\xBD byte\"");
}

// Builds a binary message: the header's length in four bytes, lowest first, then the JSON header,
// then the body. A header of 300 bytes starts with 2C 01 00 00. Passing claimed writes a length
// that differs from the real one.
std::string frame(const std::string& head, const std::string& body, std::optional<uint32_t> claimed = std::nullopt) {
  uint32_t n = claimed.value_or(static_cast<uint32_t>(head.size()));
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + head + body;
}

TEST_F(BridgeTest, RawBodyFrames) {
  WsClient ws(port, "/bridge?window=main", auth);
  std::string pcm(32000, '\x01');
  // The header is sent as X-Language but registered as x-language, so the match must ignore case.
  ws.send_binary(frame(R"({"id":7,"cmd":"local_stt_transcribe_pcm","headers":{"X-Language":"es"}})", pcm));
  EXPECT_EQ(next_json(ws).dump(), R"({"id":7,"ok":{"bytes":32000,"language":"es"}})");

  // A raw body for a JSON command gets the router's text; JSON for the raw
  // command gets the handler's refusal.
  ws.send_binary(frame(R"({"id":8,"cmd":"needs_name"})", "ab"));
  EXPECT_EQ(next_json(ws)["err"],
            "invalid args `name` for command `needs_name`: command needs_name expected a value for key name but "
            "the IPC call used a bytes payload");
  ws.send_text(R"({"id":9,"cmd":"local_stt_transcribe_pcm","args":{}})");
  EXPECT_EQ(next_json(ws)["err"], "expected a raw PCM body");

  // Broken frames: a length prefix past the end, a header that is not JSON, too short.
  ws.send_binary(frame(R"({"id":10,"cmd":"echo_args"})", "", 4096));
  EXPECT_EQ(next_json(ws)["err"], "invalid message: header length exceeds the frame");
  ws.send_binary(frame("nope", "xx"));
  EXPECT_EQ(next_json(ws)["err"], "invalid message: bad header");
  // The explicit length of 2 keeps the zero byte, at which a plain string literal would end. Two
  // bytes can't hold the four-byte prefix.
  ws.send_binary(std::string("\x01\x00", 2));
  EXPECT_EQ(next_json(ws)["err"], "invalid message: binary frame too short");
  ws.send_text(R"({"id":11,"cmd":"who_calls"})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":11,"ok":"main"})");
}

TEST_F(BridgeTest, InvalidUtf8ClosesOnlyThatConnection) {
  WsClient bad(port, "/bridge?window=main", auth);
  // FF and FE never occur in UTF-8, so this text frame is invalid as a whole, and the client sees
  // its connection end instead of an error reply.
  bad.send_text(std::string("{\"id\":1,\"cmd\":\"echo_args\",\"args\":{\"x\":\"\xff\xfe\"}}"));
  EXPECT_FALSE(bad.read().has_value());
  WsClient good(port, "/bridge?window=main", auth);
  good.send_text(R"({"id":1,"cmd":"who_calls"})");
  EXPECT_EQ(next_json(good)["ok"], "main");
}

TEST_F(BridgeTest, EventsReachEveryWindowInOrder) {
  WsClient main_ws(port, "/bridge?window=main", auth);
  WsClient widget_ws(port, "/bridge?window=widget", auth);
  // Make sure both sessions are registered before emitting.
  main_ws.send_text(R"({"id":1,"cmd":"who_calls"})");
  next_json(main_ws);
  widget_ws.send_text(R"({"id":1,"cmd":"who_calls"})");
  next_json(widget_ws);

  for (int i = 0; i < 50; ++i) app.events().emit("coach:delta", Json{{"n", i}});
  // Bytes go in a binary frame, in their place among the text ones.
  app.events().emit("system-audio-chunk", Json{{"captureId", "c"}, {"pcm", Json::binary({0, 255, 7})}});
  // A page event goes to every window, the sender included.
  widget_ws.send_text(R"({"emit":"global-record-toggle","payload":null})");
  // Each client has its own queue of messages, so one can be read to the end before the other
  // without losing anything.
  for (WsClient* ws : {&main_ws, &widget_ws}) {
    for (int i = 0; i < 50; ++i) {
      Json m = next_json(*ws);
      ASSERT_EQ(m["event"], "coach:delta");
      ASSERT_EQ(m["payload"]["n"], i);
      ASSERT_FALSE(ws->last_binary());
    }
    auto chunk = ws->read();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_TRUE(ws->last_binary());
    const std::string head = R"({"event":"system-audio-chunk","payload":{"captureId":"c"},"bytes":"pcm"})";
    // The binary member leaves the payload, and "bytes" names it so the page can put it back. The
    // header has 72 characters, so its length fits the first prefix byte and the other three are
    // zero; a much longer header would need more of them.
    const std::string frame = std::string{static_cast<char>(head.size()), 0, 0, 0} + head + std::string{'\0', '\xff', '\x07'};
    EXPECT_EQ(*chunk, frame);
    EXPECT_EQ(next_json(*ws).dump(), R"({"event":"global-record-toggle","payload":null})");
    EXPECT_FALSE(ws->last_binary());
  }
}

// Threads of this process by the name the server gives its I/O threads
// (the threads they start inherit it, so take them before any call).
std::set<std::string> bridge_threads() {
  std::set<std::string> out;
  // Each entry is a thread id. The kernel ends comm with a newline, so the comparison includes it.
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (testing::read_text(task.path() / "comm") == "bridge-io\n") out.insert(task.path().filename());
  return out;
}

TEST_F(BridgeTest, StopClosesOpenSessionsAndLeavesNoThreadBehind) {
  // Taken before any command runs, so the set holds the I/O threads alone and not threads that
  // later inherit their name.
  const auto io_threads = bridge_threads();
  EXPECT_EQ(io_threads.size(), 2u);
  // Two pages that go on reading, as a browser does, so they answer the
  // close; and one that never reads again, which is cut off.
  std::vector<std::unique_ptr<WsClient>> pages;
  for (const char* window : {"main", "widget", "main"})
    pages.push_back(std::make_unique<WsClient>(port, std::string("/bridge?window=") + window, auth));
  EXPECT_EQ(server->open_sessions(), 3u);
  std::vector<std::future<std::optional<std::string>>> reads;
  // Captures the client itself, not the loop index, which changes before the task may run. The
  // third page gets no reader and so never answers the close.
  for (size_t i = 0; i < 2; ++i)
    reads.push_back(std::async(std::launch::async, [&page = *pages[i]] { return page.read(std::chrono::seconds(60)); }));

  // The fixture's destructor calls stop() again, so a second call must be harmless.
  server->stop();
  EXPECT_EQ(server->open_sessions(), 0u);
  // Only the thread ids noted at the start must be gone; another thread with the same name doesn't
  // fail the test.
  for (const auto& tid : bridge_threads()) EXPECT_FALSE(io_threads.contains(tid)) << tid;
  // Collecting these results first ends the background reads, so the loop below is the only reader
  // of each client.
  for (auto& r : reads) EXPECT_FALSE(r.get().has_value());
  for (auto& page : pages) {
    EXPECT_FALSE(page->read(std::chrono::seconds(5)).has_value());
    EXPECT_TRUE(page->closed());
  }
}

TEST_F(BridgeTest, UnknownWindowLabelIsRefused) {
  // The credentials are valid here; the label alone causes the 400.
  EXPECT_EQ(testing::ws_handshake_status(port, "/bridge?window=settings", auth), 400);
}

TEST_F(BridgeTest, LocalFilesOnlyInsideTheScope) {
  const fs::path rec = home.home() / "Sonvale/Recordings";
  testing::write_text(rec / "a b.wav", "RIFF0123456789");
  testing::write_text(home.home() / "secret.txt", "secret");
  // The link lies inside the scope but points outside it, so checking the path as written would
  // let it through. The 403 expected below needs the resolved target to be checked.
  fs::create_symlink(home.home() / "secret.txt", rec / "link.wav");
  fs::create_directories(rec / "sub");

  auto url = [](const fs::path& p) { return testing::asset_url(p.string()); };

  auto ok = http_request(port, "GET", url(rec / "a b.wav"), auth);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "RIFF0123456789");
  EXPECT_EQ(ok.headers["content-type"], "audio/wav");

  auto range = auth;
  // Both ends of a range are included: 4-7 of the 14 bytes RIFF0123456789 is 0123. A range of -3
  // means the last three bytes, and one starting at 100 lies past the end and gives 416.
  range["Range"] = "bytes=4-7";
  auto part = http_request(port, "GET", url(rec / "a b.wav"), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(part.headers["content-range"], "bytes 4-7/14");
  range["Range"] = "bytes=-3";
  EXPECT_EQ(http_request(port, "GET", url(rec / "a b.wav"), range).body, "789");
  range["Range"] = "bytes=100-";
  EXPECT_EQ(http_request(port, "GET", url(rec / "a b.wav"), range).status, 416);

  struct Case {
    std::string target;
    int status;
  };
  // Paths outside the scope give 403, also when reached through encoded dots: two levels up from
  // Recordings is the home directory, where secret.txt lies. A missing file or a directory inside
  // the scope gives 404.
  const Case refused[] = {
      {url(home.home() / "secret.txt"), 403},
      {url(rec / "link.wav"), 403},
      {"/asset/" + std::string("%2F") + "etc%2Fpasswd", 403},
      {url(rec) + "%2F%2e%2e%2F%2e%2e%2Fsecret.txt", 403},
      {"/asset/relative%2Fpath.wav", 403},
      {url(rec / "missing.wav"), 404},
      {url(rec / "sub"), 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    auto r = http_request(port, "GET", c.target, auth);
    EXPECT_EQ(r.status, c.status);
    // This covers error texts too: a reply that repeated the requested path would contain "secret"
    // for some of these cases.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(http_request(port, "GET", url(rec / "a b.wav")).status, 401);
}

TEST_F(BridgeTest, PageIsServedWithItsPolicy) {
  // No credentials are sent: the page itself loads without them, unlike commands and local files.
  auto r = http_request(port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(r.headers["content-security-policy"].find("default-src 'self'"), std::string::npos);
  // An unknown path gets a page as well instead of a 404, so the page's own routes survive a
  // reload.
  EXPECT_EQ(http_request(port, "GET", "/some/route").status, 200);
  // The Host check still applies to the open page.
  EXPECT_EQ(http_request(port, "GET", "/", {{"Host", "example.com"}}).status, 403);
}

}  // namespace
}  // namespace sonvale
