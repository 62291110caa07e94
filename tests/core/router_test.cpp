/*
 * Registers small commands on a Router and checks what callers get back for good, bad and
 * misplaced calls. A call goes in by name with JSON arguments or a raw body, the handler reads its
 * arguments through the context, and the reply returns as a tree, as JSON text or as an error. The
 * fixture's commands are the common ground for decoding, raw bodies, text replies, duplicate names
 * and merging, while the listing and declared-key tests build routers of their own. Error texts
 * are compared whole, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "core/app.h"
#include "core/router.h"
#include "support/router_call.h"

namespace sonvale {
namespace {

// The argument type of takes_record, used to check that a handler can ask for a structure as
// easily as for a number.
struct RecordArg {
  std::string kind;
  std::optional<std::string> url;
};

}  // namespace

// The unnamed namespace is closed around this because a template may be specialised only in a
// namespace that encloses it. It also has to stand before the first req<RecordArg>, which would
// otherwise use the general template.
template <>
struct Decode<RecordArg> {
  // An absent kind is an error that names the field, while an absent or null url just leaves the
  // optional empty. Keys that are not asked for, such as zzz in the table below, are ignored.
  static RecordArg from(const Json& v) { return {field<std::string>(v, "kind"), opt_field<std::string>(v, "url")}; }
};

namespace {

// The framework builds a new fixture for each test, so a command added in one test is unknown to
// the others and the same names can be used again.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router(app) {
    // req gives back a plain value, so a bad argument ends the handler at that line and comes back
    // as the error result. The order of the reads therefore decides which parameter is reported:
    // sampleRate before channels.
    router.add("start_recording_stream", Mode::Task, {"sampleRate", "channels"}, [](CommandContext& c) -> Result<Json> {
      auto rate = c.args.req<uint32_t>("sampleRate");
      auto channels = c.args.req<uint16_t>("channels");
      return Json{{"rate", rate}, {"channels", channels}};
    });
    router.add("rag_search", Mode::Task, {"projectId", "query", "limit"}, [](CommandContext& c) -> Result<Json> {
      auto project = c.args.req<std::string>("projectId");
      auto query = c.args.req<std::string>("query");
      auto limit = c.args.opt<uint32_t>("limit");
      // A missing limit is written as an explicit null, so the key is in the reply whether or not
      // the caller sent it.
      return Json{{"project", project}, {"query", query}, {"limit", limit ? Json(*limit) : Json()}};
    });
    router.add("takes_record", Mode::Task, {"providerCfg"}, [](CommandContext& c) -> Result<Json> {
      auto r = c.args.req<RecordArg>("providerCfg");
      return Json(r.kind + "|" + r.url.value_or("-"));
    });
    router.add("unit_result", Mode::Task, {}, [](CommandContext&) -> Result<Json> { return Json(); });
    router.add("structured_error", Mode::Task, {},
               [](CommandContext&) -> Result<Json> { return Error::object(Json{{"kind", "Unauthorized"}}); });
    // The handler itself checks for the body, because a JSON call to this command does reach it.
    // The header is optional and becomes an empty string when absent.
    router.add("raw_cmd", Mode::Task, Params::raw_body({"x-language"}), [](CommandContext& c) -> Result<Json> {
      if (!c.args.raw_body()) return Error("expected a raw PCM body");
      return Json{{"bytes", c.args.raw_body()->size()}, {"lang", c.args.header("x-language").value_or("")}};
    });
  }

  Result<Json> call(const std::string& name, Json args) {
    Call c;
    c.name = name;
    c.args = std::move(args);
    return dispatch(std::move(c));
  }

  Result<Json> dispatch(Call c) { return testing::call_command(router, std::move(c)); }

  // The router is constructed from app, and members are built in the order they are declared, so
  // app must stay above router.
  App app;
  Router router;
};

// Each row is one call with its exact outcome. Extra keys are ignored, null counts as absent for
// an optional argument but as a wrong type for a required one, and names must match to the letter,
// so a capital or a trailing space makes a command unknown.
TEST_F(RouterTest, DecodingTable) {
  struct Case {
    const char* name;
    const char* args;
    const char* expected;  // value as JSON, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"start_recording_stream", R"({"sampleRate":48000,"channels":1,"extra":true})", R"({"rate":48000,"channels":1})", true},
      {"start_recording_stream", R"({"sampleRate":"48000","channels":1})",
       "invalid args `sampleRate` for command `start_recording_stream`: invalid type: string \"48000\", expected u32", false},
      {"start_recording_stream", R"({"sampleRate":-1,"channels":1})",
       "invalid args `sampleRate` for command `start_recording_stream`: invalid value: integer `-1`, expected u32", false},
      {"start_recording_stream", R"({"sampleRate":48000,"channels":70000})",
       "invalid args `channels` for command `start_recording_stream`: invalid value: integer `70000`, expected u16", false},
      // The first bad parameter wins.
      {"start_recording_stream", R"({"sampleRate":1.5,"channels":"x"})",
       "invalid args `sampleRate` for command `start_recording_stream`: invalid type: floating point `1.5`, expected u32", false},
      {"start_recording_stream", R"({"channels":1})",
       "invalid args `sampleRate` for command `start_recording_stream`: command start_recording_stream missing required key sampleRate", false},
      {"rag_search", R"({"projectId":"p","query":"q"})", R"({"project":"p","query":"q","limit":null})", true},
      {"rag_search", R"({"projectId":"p","query":"q","limit":null})", R"({"project":"p","query":"q","limit":null})", true},
      {"rag_search", R"({"projectId":"p","query":"q","limit":3})", R"({"project":"p","query":"q","limit":3})", true},
      {"rag_search", R"({"projectId":"p"})",
       "invalid args `query` for command `rag_search`: command rag_search missing required key query", false},
      {"rag_search", R"({"projectId":"p","query":null})",
       "invalid args `query` for command `rag_search`: invalid type: null, expected a string", false},
      {"takes_record", R"({"providerCfg":{"kind":"openai","zzz":1}})", R"("openai|-")", true},
      {"takes_record", R"({"providerCfg":{"kind":"openai","url":null}})", R"("openai|-")", true},
      {"takes_record", R"({"providerCfg":{"url":"u"}})",
       "invalid args `providerCfg` for command `takes_record`: missing field `kind`", false},
      {"takes_record", R"({"providerCfg":[1]})",
       "invalid args `providerCfg` for command `takes_record`: invalid type: sequence, expected a map", false},
      {"unit_result", R"({})", "null", true},
      {"Unit_result", R"({})", "Command Unit_result not found", false},
      {"unit_result ", R"({})", "Command unit_result  not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = call(c.name, Json::parse(c.args));
    ASSERT_EQ(r.has_value(), c.ok) << (r.has_value() ? r.value().dump() : r.error().text());
    // A good result is compared after the expected text has been parsed and dumped again, so
    // spacing in the table does not matter but key order does. An error must equal the expected
    // text as a JSON string.
    if (c.ok)
      EXPECT_EQ(r.value().dump(), Json::parse(c.expected).dump());
    else
      EXPECT_EQ(r.error().value(), Json(c.expected));
  }
}

TEST(Decoding, IntegersBuiltInProcessAreRangeChecked) {
  // Values parsed from the wire are unsigned; values built in C++ are signed.
  EXPECT_THROW(decode<uint8_t>(Json(256)), DecodeError);
  // 1 << 40 is far above 4294967295, the largest uint32_t. Without the range check a narrowing
  // cast would keep the low 32 bits and give 0.
  EXPECT_THROW(decode<uint32_t>(Json(int64_t{1} << 40)), DecodeError);
  EXPECT_EQ(decode<uint8_t>(Json(255)), 255);
  // 200 fits in eight bits but is above 127, so an unchecked cast to int8_t would turn it
  // negative.
  EXPECT_THROW(decode<int8_t>(Json(uint64_t{200})), DecodeError);
}

// An error made from an object must reach the caller as that object, not as a string that holds
// its text, so that the page can look at kind.
TEST_F(RouterTest, StructuredErrorsStayObjects) {
  auto r = call("structured_error", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value().dump(), R"({"kind":"Unauthorized"})");
}

TEST_F(RouterTest, RawBodies) {
  Call raw;
  raw.name = "raw_cmd";
  raw.args = nullptr;
  raw.raw_body = std::string(320, '\0');
  raw.headers["x-language"] = "es";
  // dispatch takes its Call by value, so raw keeps its body and header here and can be copied
  // again further down.
  auto r = dispatch(raw);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value().dump(), R"({"bytes":320,"lang":"es"})");

  // JSON for the raw command: the handler's own refusal.
  auto j = call("raw_cmd", Json::object());
  EXPECT_EQ(j.error().value(), Json("expected a raw PCM body"));

  // A raw body for a JSON command: the router's text.
  Call wrong = raw;
  // Only the name changes, so the body and header now go to a command that reads JSON keys. The
  // text names projectId because that is the first key its handler reads.
  wrong.name = "rag_search";
  auto w = dispatch(wrong);
  EXPECT_EQ(w.error().value(),
            Json("invalid args `projectId` for command `rag_search`: command rag_search expected a value for key "
                 "projectId but the IPC call used a bytes payload"));
}

// Twenty calls are sent without waiting for replies, and the handler records the number each one
// carries. The list must come out as 0 to 19, and no two handlers may be inside at once.
TEST_F(RouterTest, ImmediateCommandsRunOneAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  router.add("immediate_cmd", Mode::Immediate, {"n"}, [&](CommandContext& c) -> Result<Json> {
    // fetch_add returns the count from before the addition, so anything but 0 means another
    // handler is still between here and the fetch_sub.
    if (running.fetch_add(1) != 0) overlapped = true;
    // The pause keeps each handler inside long enough for an overlapping one to be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // order has no lock of its own: it relies on the one-at-a-time rule that this test checks.
    order.push_back(c.args.req<int>("n"));
    running.fetch_sub(1);
    return Json();
  });
  std::vector<std::future<Result<Json>>> futures;
  std::vector<std::shared_ptr<std::promise<Result<Json>>>> promises;
  for (int i = 0; i < 20; ++i) {
    // The reply callback shares ownership of the promise, because the reply may come after this
    // turn of the loop has ended.
    auto p = std::make_shared<std::promise<Result<Json>>>();
    futures.push_back(p->get_future());
    Call c;
    c.name = "immediate_cmd";
    c.args = Json{{"n", i}};
    router.dispatch(c, [p](Result<Json> r) { p->set_value(std::move(r)); });
    promises.push_back(p);
  }
  // Waiting for each reply comes before order is read, since a handler still running would be
  // writing to it. It also keeps the locals captured by reference alive while handlers use them.
  for (auto& f : futures) ASSERT_TRUE(f.get().has_value());
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST_F(RouterTest, HandlerExceptionsBecomeErrors) {
  // The handler throws instead of returning an Error, and the caller must see the exception's text
  // just as if it had been returned.
  router.add("throws_cmd", Mode::Task, {}, [](CommandContext&) -> Result<Json> { throw std::runtime_error("boom"); });
  auto r = call("throws_cmd", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value(), Json("boom"));
}

// A value written as text goes out untouched; a caller that wants a tree
// gets it read back, and a tree asked for as text is written in the wire form.
TEST_F(RouterTest, TextReplies) {
  router.add_text("listing", Mode::Task, {"fail"}, [](CommandContext& c) -> Result<JsonText> {
    if (c.args.opt<bool>("fail").value_or(false)) return Error::object(Json{{"kind", "Busy"}});
    return JsonText{R"([{"b":1,"a":2.5},"\u0001é"])"};
  });
  // Turns the callback form of dispatch_text into a plain call: the callback fills the promise and
  // the lambda waits on its future, so the reply is there when it returns.
  auto as_text = [&](const std::string& name, Json args) {
    Call c;
    c.name = name;
    c.args = std::move(args);
    std::promise<Result<JsonText>> p;
    router.dispatch_text(std::move(c), [&p](Result<JsonText> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };

  auto text = as_text("listing", Json::object());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, R"([{"b":1,"a":2.5},"\u0001é"])");
  auto tree = call("listing", Json::object());
  ASSERT_TRUE(tree.has_value());
  // The tree was read from the handler's text and dumped again. Equality shows that b still comes
  // before a, that 2.5 keeps its form, and that the control character stays escaped while é does
  // not.
  EXPECT_EQ(tree->dump(), text->text);  // key order kept

  // This command was registered with add and so builds a tree, yet a caller asking for text gets
  // it without knowing that.
  auto tree_as_text = as_text("start_recording_stream", Json{{"sampleRate", 16000}, {"channels", 2}});
  ASSERT_TRUE(tree_as_text.has_value());
  EXPECT_EQ(tree_as_text->text, R"({"rate":16000,"channels":2})");

  EXPECT_EQ(as_text("listing", Json{{"fail", true}}).error().value(), Json({{"kind", "Busy"}}));
  EXPECT_EQ(call("listing", Json{{"fail", true}}).error().value(), Json({{"kind", "Busy"}}));
  // value_or(false) covers only an absent or null key. A value of the wrong type, here the number
  // 3, is refused instead of being taken as false.
  EXPECT_EQ(as_text("listing", Json{{"fail", 3}}).error().value(),
            Json("invalid args `fail` for command `listing`: invalid type: integer `3`, expected a boolean"));
  EXPECT_EQ(as_text("missing", Json::object()).error().value(), Json("Command missing not found"));
  // Both kinds of registration share one set of names, so a text command cannot take a name that
  // add already holds.
  EXPECT_THROW(router.add_text("unit_result", Mode::Task, {}, [](CommandContext&) { return Result<JsonText>(JsonText{"1"}); }),
               DuplicateCommand);
}

TEST_F(RouterTest, NameAddedTwiceIsRefused) {
  auto handler = [](CommandContext&) -> Result<Json> { return Json("second"); };
  EXPECT_THROW(router.add("unit_result", Mode::Task, {}, handler), DuplicateCommand);
  // The mode is not part of a command's identity, so the same name under another mode is refused
  // as well.
  EXPECT_THROW(router.add("unit_result", Mode::Immediate, {}, handler), DuplicateCommand);
  // The first registration still answers.
  EXPECT_EQ(call("unit_result", Json::object()).value(), Json());
}

TEST_F(RouterTest, MergeIsAllOrNone) {
  auto handler = [](CommandContext&) -> Result<Json> { return Json("merged"); };
  // One name is new and one is already in the fixture's router. A merge that moved commands across
  // one by one could leave merged_a behind before it met the clash.
  Router clashing(app);
  clashing.add("merged_a", Mode::Task, {}, handler);
  clashing.add("unit_result", Mode::Task, {}, handler);
  try {
    router.merge(std::move(clashing));
    FAIL() << "a name both routers have was merged";
  } catch (const DuplicateCommand& e) {
    EXPECT_STREQ(e.what(), "command `unit_result` is registered twice");
  }
  // The failed merge must leave no trace, so even the name that did not clash is absent.
  EXPECT_FALSE(router.has("merged_a"));

  Router fresh(app);
  fresh.add("merged_a", Mode::Task, {}, handler);
  router.merge(std::move(fresh));
  EXPECT_EQ(call("merged_a", Json::object()).value(), Json("merged"));
}

// Commands are added out of order on purpose: the listing sorts them by name, but keeps each
// command's keys as declared, so zeta shows b before a. A command without keys lists an empty
// args, one that takes only a raw body has no args at all, and one that takes either form has
// both.
TEST(RouterListing, SortedByNameWithModeAndKeys) {
  App app;
  Router router(app);
  auto handler = [](CommandContext&) -> Result<Json> { return Json(); };
  router.add("zeta", Mode::Task, {"b", "a"}, handler);
  router.add("alpha", Mode::Immediate, {}, handler);
  router.add("mid", Mode::Task, {"c"}, handler);
  router.add("pcm", Mode::Task, Params::raw_body({"x-language"}), handler);
  router.add("blocks", Mode::Task, Params::keys_or_raw_body({"sessionId", "chunk"}, {"x-session-id"}), handler);
  EXPECT_EQ(router.manifest().dump(), Json::parse(R"({"commands":[
    {"name":"alpha","mode":"immediate","args":[]},
    {"name":"blocks","mode":"task","args":["sessionId","chunk"],"body":"raw","headers":["x-session-id"]},
    {"name":"mid","mode":"task","args":["c"]},
    {"name":"pcm","mode":"task","body":"raw","headers":["x-language"]},
    {"name":"zeta","mode":"task","args":["b","a"]}]})").dump());
}

// A declared command may read only what it declared. Reading anything else is
// the handler's fault: it fails whether or not the call carries the key, so
// that the command's own tests catch it, and the text names the key.
TEST(RouterDeclaredKeys, OnlyDeclaredKeysAndHeadersAreRead) {
  using Read = std::function<Json(const Args&)>;
  // Every row registers a single command named cmd with its own declaration and lets it do one
  // read. A failed read is expected to give the complete text, with the command and the key or
  // header in it.
  struct Case {
    const char* what;
    Params declared;
    Read read;
    bool ok;
    const char* expected;  // the value as JSON, or the error text
  };
  const Read req_query = [](const Args& a) { return Json(a.req<std::string>("query")); };
  // A permitted read of an absent limit gives 0. The row with the undeclared limit must give an
  // error instead, which shows that the default does not hide the mistake.
  const Read opt_limit = [](const Args& a) { return Json(a.opt<uint32_t>("limit").value_or(0)); };
  const Read header_lang = [](const Args& a) { return Json(a.header("x-language").value_or("-")); };
  const Case cases[] = {
      {"declared key", Params{"query", "limit"}, req_query, true, R"("q")"},
      {"declared optional key, absent", Params{"query", "limit"}, opt_limit, true, "0"},
      {"undeclared key, present", Params{"projectId"}, req_query, false,
       "command `cmd` reads the key `query`, which it did not declare at registration"},
      {"undeclared optional key, absent", Params{"query"}, opt_limit, false,
       "command `cmd` reads the key `limit`, which it did not declare at registration"},
      {"no keys declared", Params{}, req_query, false,
       "command `cmd` reads the key `query`, which it did not declare at registration"},
      {"declared header", Params::raw_body({"x-language"}), header_lang, true, R"("es")"},
      {"undeclared header", Params::raw_body({"x-model"}), header_lang, false,
       "command `cmd` reads the header `x-language`, which it did not declare at registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app;
    Router router(app);
    // The handler holds its own copy of the row's read function, so it does not depend on the loop
    // variable.
    Handler handler = [read = c.read](CommandContext& ctx) -> Result<Json> { return read(ctx.args); };
    router.add("cmd", Mode::Task, c.declared, handler);
    Call call;
    call.name = "cmd";
    // The declaration picks the form of the call. JSON calls always carry query, so the rows that
    // refuse it prove that the declaration decides and not what was sent.
    if (c.declared.raw) {
      call.raw_body = "pcm";
      call.headers["x-language"] = "es";
    } else {
      call.args = Json{{"query", "q"}};
    }
    auto r = testing::call_command(router, call);
    ASSERT_EQ(r.has_value(), c.ok) << (r.has_value() ? r.value().dump() : r.error().text());
    EXPECT_EQ(c.ok ? r.value() : r.error().value(), c.ok ? Json::parse(c.expected) : Json(c.expected));
  }
}

}  // namespace
}  // namespace sonvale
