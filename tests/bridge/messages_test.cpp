// Text frames of a command that declared a byte array: the walk that reads
// the array straight into bytes must give exactly what the full JSON reading
// gives, the handler's results and refusals included.
#include <gtest/gtest.h>

#include "bridge/messages.h"
#include "core/app.h"
#include "core/router.h"

namespace sonvale {
namespace {

// Decodes text and binary bridge messages, runs the resulting calls on a router and compares the
// outcomes as strings, so that a slip in decoding shows as a different text. A message goes from
// the decoder into `outcome`, which folds a value, a handler's error and a refusal into one line.
// The fixture supplies the router, and the raw-body test adds one more command to it before its
// frames are decoded. The tests of refused ids and of events need no router: they compare the id
// and text of a refusal, or the bytes of an encoded frame, directly.
class ByteArrayCalls : public ::testing::Test {
 protected:
  ByteArrayCalls() : router(app) {
    // Naming `chunk` as a byte array is what lets the walk pack it; the params also allow a raw
    // body in place of the two keys, with the session id then in a header.
    router.add("blocks", Mode::Task, Params::keys_or_raw_body({"sessionId", "chunk"}, {"x-session-id"}).with_byte_array("chunk"),
               [](CommandContext& c) -> Result<Json> {
                 // Read before `chunk`, so a call that lacks both fails on `sessionId`. The row
                 // with null args expects that key in its error text.
                 auto id = c.args.req<std::string>("sessionId");
                 // The same request has to work on packed bytes and on a JSON array of numbers. An
                 // element must be an integer from 0 to 255: 256, -1 and 1.0 each end in an error
                 // that names `chunk`.
                 auto chunk = c.args.req<std::vector<uint8_t>>("chunk");
                 // The vector goes back as an array of numbers, so [0,1,255,128] dumps alike
                 // whichever way it was read.
                 return Json{{"id", id}, {"chunk", chunk}};
               });
    // The same key read as another type: the packed bytes must read as the numbers they were.
    router.add("as_json", Mode::Task, Params{"chunk"}.with_byte_array("chunk"),
               [](CommandContext& c) -> Result<Json> { return c.args.req<Json>("chunk"); });
    // Reads the same vector without declaring a byte array: the counter-example, whose array must
    // stay JSON even when the decoder is given the router.
    router.add("plain", Mode::Task, {"chunk"},
               [](CommandContext& c) -> Result<Json> { return Json(c.args.req<std::vector<uint8_t>>("chunk")); });
  }

  // What the call gives: its value, its error text, or the refusal's text.
  static std::string outcome(const Router& r, const bridge::Message& m) {
    // A refusal never reaches the router. The leading word keeps it apart from an error given by a
    // handler, and the id is dumped as JSON, so a missing one reads null and a string one keeps
    // its quotes.
    if (auto* refused = std::get_if<bridge::RefusedMessage>(&m)) return "refused " + refused->id.dump() + " " + refused->error;
    // Throws if the message is an event, so callers may pass only texts that decode to a call or a
    // refusal.
    const auto& call = std::get<bridge::CallMessage>(m);
    auto result = r.run_now(call.call);
    // The error's value is JSON too, so its text appears in quotes, with inner quotes escaped, as
    // in the expected strings.
    return call.id.dump() + " " + (result ? result->dump() : "error " + result.error().value().dump());
  }

  // Must stay above `router`, which is constructed from it: members are built in the order of
  // declaration and destroyed in reverse.
  App app;
  Router router;
};

// Equal outcomes alone would not show that the walk ran, since a text it gives up on still has a
// correct result through the full reading. That is why the rows also state whether the array was
// packed, and an unwanted change of path fails even when the answer is right.
TEST_F(ByteArrayCalls, TheWalkGivesWhatTheFullReadingGives) {
  struct Case {
    const char* what;
    std::string text;
    bool packed;           // whether the walk read the array into bytes
    // Null where the text is too long to write out; the two readings are then compared with each
    // other alone.
    const char* expected;  // the outcome
  };
  // Goes through all byte values, so numbers of one, two and three digits occur: 4800 elements are
  // eighteen full runs of 0 to 255 and a last one that ends at 191.
  const std::string long_chunk = [] {
    std::string s = "[";
    // The comma goes before every element but the first, as a trailing one would make the text
    // invalid JSON.
    for (int i = 0; i < 4800; ++i) s += (i ? "," : "") + std::to_string(i % 256);
    return s + "]";
  }();
  // False in the third column does not mean failure: -0, an escaped key or a repeated chunk leave
  // the walk and still give a value. With args ahead of cmd, the command that declares the byte
  // array is not yet known when the array comes. The two depth rows sit on either side of the
  // limit: the message object, the args object and 254 arrays make 256 levels, which pass, and 255
  // arrays make 257, which are refused.
  const Case cases[] = {
      {"as the page sends it", R"({"id":1,"cmd":"blocks","args":{"sessionId":"s","chunk":[0,1,255,128]}})", true,
       R"(1 {"id":"s","chunk":[0,1,255,128]})"},
      {"white space everywhere, keys in another order",
       "\r\n{ \"cmd\" :\t\"blocks\" , \"args\" : { \"chunk\" : [ 7 ,\n 0 ] , \"sessionId\" : \"s\" } , \"id\" : \"x\" }\n",
       true, R"("x" {"id":"s","chunk":[7,0]})"},
      {"an empty array", R"({"id":2,"cmd":"blocks","args":{"sessionId":"s","chunk":[]}})", true, R"(2 {"id":"s","chunk":[]})"},
      {"read as JSON", R"({"id":2,"cmd":"as_json","args":{"chunk":[3,0,255]}})", true, "2 [3,0,255]"},
      {"a command without byte arrays", R"({"id":2,"cmd":"plain","args":{"chunk":[3,0]}})", false, "2 [3,0]"},
      {"out of range", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[0,256]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid value: integer `256`, expected u8")"},
      {"four digits", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[1000]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid value: integer `1000`, expected u8")"},
      {"negative", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[-1]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid value: integer `-1`, expected u8")"},
      {"minus zero is the integer 0", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[-0,2]}})", false,
       R"(3 {"id":"s","chunk":[0,2]})"},
      {"a fraction", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[1.5]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: floating point `1.5`, expected u8")"},
      {"a whole number written as a float", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[2,1.0]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: floating point `1.0`, expected u8")"},
      {"an exponent", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[1e2]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: floating point `100.0`, expected u8")"},
      {"a number too large for any integer", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[99999999999999999999]}})",
       false, R"(3 error "invalid args `chunk` for command `blocks`: invalid type: floating point `1e+20`, expected u8")"},
      {"a string among the numbers", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,"2"]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: string \"2\", expected u8")"},
      {"null among the numbers", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,null]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: null, expected u8")"},
      {"a nested array", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":[[1]]}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: sequence, expected u8")"},
      {"the chunk as a string", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":"AAEC"}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: string \"AAEC\", expected a sequence")"},
      {"the chunk null", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s","chunk":null}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: invalid type: null, expected a sequence")"},
      {"no chunk", R"({"id":3,"cmd":"blocks","args":{"sessionId":"s"}})", false,
       R"(3 error "invalid args `chunk` for command `blocks`: command blocks missing required key chunk")"},
      {"the session id not a string", R"({"id":3,"cmd":"blocks","args":{"sessionId":7,"chunk":[1,2]}})", true,
       R"(3 error "invalid args `sessionId` for command `blocks`: invalid type: integer `7`, expected a string")"},
      {"escapes and other scripts in the session id", R"({"id":3,"cmd":"blocks","args":{"sessionId":"a\"\u00e9é","chunk":[1,2]}})",
       true, R"(3 {"id":"a\"éé","chunk":[1,2]})"},
      {"a repeated chunk: the last one counts", R"({"id":4,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,2],"chunk":[3,4]}})",
       false, R"(4 {"id":"s","chunk":[3,4]})"},
      {"a repeated args", R"({"id":4,"cmd":"blocks","args":{"chunk":[1]},"args":{"sessionId":"s","chunk":[5,6]}})", false,
       R"(4 {"id":"s","chunk":[5,6]})"},
      {"an escaped key", R"({"id":4,"cmd":"blocks","args":{"sessionId":"s","\u0063hunk":[9,8]}})", false,
       R"(4 {"id":"s","chunk":[9,8]})"},
      {"args before cmd", R"({"id":4,"args":{"sessionId":"s","chunk":[1,2]},"cmd":"blocks"})", false,
       R"(4 {"id":"s","chunk":[1,2]})"},
      {"another member", R"({"id":4,"cmd":"blocks","extra":[1],"args":{"sessionId":"s","chunk":[1,2]}})", false,
       R"(4 {"id":"s","chunk":[1,2]})"},
      {"args null", R"({"id":4,"cmd":"blocks","args":null})", false,
       R"(4 error "invalid args `sessionId` for command `blocks`: command blocks missing required key sessionId")"},
      {"a long block", R"({"id":5,"cmd":"blocks","args":{"sessionId":"s","chunk":)" + long_chunk + "}}", true, nullptr},
      // Not JSON, or not a call: refused as before.
      {"a leading zero", R"({"id":6,"cmd":"blocks","args":{"sessionId":"s","chunk":[01]}})", false,
       "refused null invalid message: not JSON"},
      {"a trailing comma", R"({"id":6,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,]}})", false,
       "refused null invalid message: not JSON"},
      {"an unclosed array", R"({"id":6,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,2}})", false,
       "refused null invalid message: not JSON"},
      {"text after the object", R"({"id":6,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,2]}} x)", false,
       "refused null invalid message: not JSON"},
      {"a byte order mark", "\xEF\xBB\xBF" R"({"id":6,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,2]}})", false,
       R"(6 {"id":"s","chunk":[1,2]})"},
      {"a control character in the session id", "{\"id\":6,\"cmd\":\"blocks\",\"args\":{\"sessionId\":\"a\x01\",\"chunk\":[1]}}",
       false, "refused null invalid message: not JSON"},
      {"a float id", R"({"id":6.5,"cmd":"blocks","args":{"sessionId":"s","chunk":[1,2]}})", false,
       "refused null invalid message: `id` must be an integer or a string"},
      {"args not an object", R"({"id":7,"cmd":"blocks","args":[1,2]})", false,
       "refused 7 invalid message: `args` must be an object"},
      {"nested deeper than allowed beside the chunk",
       R"({"id":8,"cmd":"blocks","args":{"sessionId":)" + std::string(255, '[') + std::string(255, ']') + R"(,"chunk":[1]}})",
       false, "refused 8 invalid message: JSON nested deeper than 256 levels"},
      {"nested just as deep as allowed",
       R"({"id":8,"cmd":"blocks","args":{"sessionId":)" + std::string(254, '[') + std::string(254, ']') + R"(,"chunk":[1]}})",
       true,
       R"(8 error "invalid args `sessionId` for command `blocks`: invalid type: sequence, expected a string")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a router the decoder cannot know which keys are byte arrays, so this is the full
    // reading that serves as the measure.
    const auto tree = bridge::decode_text_message(c.text, "widget");
    // The router as third argument is the one difference between the two decodings.
    const auto walked = bridge::decode_text_message(c.text, "widget", &router);
    // Both messages are run, so the handlers must keep no state between calls, or the second
    // outcome could differ for reasons that have nothing to do with decoding.
    const std::string expected = outcome(router, tree);
    EXPECT_EQ(outcome(router, walked), expected);
    // Checked against the fixed text as well, because the two readings could agree on the same
    // wrong answer.
    if (c.expected) EXPECT_EQ(expected, c.expected);
    const auto* call = std::get_if<bridge::CallMessage>(&walked);
    // A refusal has no call and counts as not packed. An empty array still leaves an entry in
    // `byte_args`, which is why the row with [] expects true.
    EXPECT_EQ(call && !call->call.byte_args.empty(), c.packed);
    // The window comes from the argument, not from the text, and must survive the walk too.
    if (call) EXPECT_EQ(call->call.window, "widget");
  }
}

// The ids that refusals carry: none for an id that cannot be used, and for a
// message nested too deep, the id its head still gives.
TEST(MessageIds, RefusalsSayWhatIsWrongWithTheIdAndKeepItWhereTheyCan) {
  // 300 levels are past the limit of 256 on their own, wherever the rows put them.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Whatever follows these brackets is still inside the array. An id written before them can be
  // read, as -3 is, but one written after them is no member of the message and the refusal carries
  // null.
  const std::string unclosed = std::string(300, '[');
  struct Case {
    const char* what;
    std::string text;
    const char* expected;  // the refusal's id and text
  };
  // The rows with a deep member pin how the id is found around it: brackets inside a string do not
  // count towards the nesting, an escaped key is still `id`, and of two ids the last one wins,
  // here 2. An id that is itself deep, or a float, gives null.
  const Case cases[] = {
      {"no id", R"({"cmd":"ping"})", "null invalid message: missing `id`"},
      {"a null id", R"({"id":null,"cmd":"ping"})", "null invalid message: missing `id`"},
      {"a float id", R"({"id":1.5,"cmd":"ping"})", "null invalid message: `id` must be an integer or a string"},
      {"an object id", R"({"id":{"n":1},"cmd":"ping"})", "null invalid message: `id` must be an integer or a string"},
      {"an array id", R"({"id":[1],"cmd":"ping"})", "null invalid message: `id` must be an integer or a string"},
      {"a boolean id", R"({"id":true,"cmd":"ping"})", "null invalid message: `id` must be an integer or a string"},
      {"no command", R"({"id":"a"})", R"("a" invalid message: missing `cmd`)"},
      // Too deep: the id is read from the members around the deep one.
      {"deep, the id first", R"({"id":7,"cmd":"ping","args":{"x":)" + deep + "}}",
       "7 invalid message: JSON nested deeper than 256 levels"},
      {"deep, the id after it, with brackets in texts", R"({"cmd":"ping","args":{"x":")]}","y":)" + deep + R"(},"id":"k"})",
       R"("k" invalid message: JSON nested deeper than 256 levels)"},
      {"deep and never closed, the id before", R"( {"id" : -3 , "args":)" + unclosed,
       "-3 invalid message: JSON nested deeper than 256 levels"},
      {"deep and never closed, the id after", R"({"args":)" + unclosed + R"(,"id":3})",
       "null invalid message: JSON nested deeper than 256 levels"},
      {"deep, the id written with an escape", R"({"\u0069d":8,"args":)" + deep + "}",
       "8 invalid message: JSON nested deeper than 256 levels"},
      {"deep, the id twice", R"({"id":1,"args":)" + deep + R"(,"id":2})",
       "2 invalid message: JSON nested deeper than 256 levels"},
      {"deep, a float id", R"({"id":1.5,"args":)" + deep + "}", "null invalid message: JSON nested deeper than 256 levels"},
      {"deep, the id itself", R"({"id":)" + deep + "}", "null invalid message: JSON nested deeper than 256 levels"},
      {"deep, an event", R"({"emit":"x","payload":)" + deep + "}",
       "null invalid message: JSON nested deeper than 256 levels"},
      {"deep, not an object", "[" + deep + "]", "null invalid message: JSON nested deeper than 256 levels"},
  };
  // "accepted" matches none of the expected texts, so a message that should have been refused
  // fails with a readable difference.
  auto outcome = [](const bridge::Message& m) {
    if (auto* r = std::get_if<bridge::RefusedMessage>(&m)) return r->id.dump() + " " + r->error;
    return std::string("accepted");
  };
  auto binary = [](const std::string& head) {
    std::string out;
    // The head's length goes first in four bytes, lowest byte first. The row that is not an object
    // has a head of 602 bytes, hex 25A, written as 5A 02 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((head.size() >> (8 * i)) & 0xFF);
    return out + head + "body";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window name plays no part in a refusal, so any would do here.
    EXPECT_EQ(outcome(bridge::decode_text_message(c.text, "main")), c.expected);
    // The head of a raw-body call, where a command is not even asked for.
    if (std::string_view(c.expected).find("nested") != std::string_view::npos)
      EXPECT_EQ(outcome(bridge::decode_binary_message(binary(c.text), "main")), c.expected);
  }
}

// A raw body is the bytes themselves, the session id a header.
TEST_F(ByteArrayCalls, RawBodiesAndTheirHeader) {
  auto frame = [](const std::string& head, const std::string& body) {
    std::string out;
    // Only the head is counted, and the body is whatever remains of the frame. The head of the
    // `plain` row has 22 characters, so its frame starts with 16 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((head.size() >> (8 * i)) & 0xFF);
    return out + head + body;
  };
  struct Case {
    const char* what;
    std::string frame;
    const char* expected;
  };
  // The first body is built with an explicit length of 3, because a string made from the bare
  // literal would end at its leading zero byte and be empty. Its header is sent as X-Session-Id
  // and asked for in lower case, so names must match whatever their case.
  const Case cases[] = {
      {"bytes and session", frame(R"({"id":1,"cmd":"raw_blocks","headers":{"X-Session-Id":"s"}})", std::string("\x00\x01\xff", 3)),
       R"(1 {"id":"s","bytes":3})"},
      {"no session header", frame(R"({"id":2,"cmd":"raw_blocks","headers":{}})", "ab"),
       R"(2 error "invalid args `x-session-id` for command `raw_blocks`: command raw_blocks missing required header x-session-id")"},
      {"a raw body to a JSON-only command", frame(R"({"id":3,"cmd":"plain"})", "ab"),
       R"(3 error "invalid args `chunk` for command `plain`: command plain expected a value for key chunk but the IPC call used a bytes payload")"},
  };
  // Must come before the loop below, which runs calls to this command. The addition stays within
  // this test, as every test gets a fixture of its own.
  router.add("raw_blocks", Mode::Task, Params::keys_or_raw_body({"sessionId", "chunk"}, {"x-session-id"}),
             [](CommandContext& c) -> Result<Json> {
               // There is no raw body to point to when a call comes with JSON keys, so this has to
               // be tested before the size is taken below.
               if (!c.args.raw_body()) return Error("expected a raw body");
               // A missing header ends the call with the error that the second row expects. Of the
               // body only the size is reported, so these rows check its length and not its
               // content.
               return Json{{"id", c.args.req_header("x-session-id")}, {"bytes", c.args.raw_body()->size()}};
             });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(router, bridge::decode_binary_message(c.frame, "main")), c.expected);
  }
}

// Events as they go to a page: bytes in a binary frame when the payload
// object holds them as one member of its own, numbers in a text frame
// anywhere else, and everything else as before.
TEST(EventFrames, BytesTravelAsBytesWhereThePageCanPutThemBack) {
  auto frame_of = [](const std::string& head, std::string bytes) {
    // The length is written as one byte and three zeros, which holds for heads of up to 255 bytes;
    // a longer one would need the other bytes filled. The head of the row with empty bytes has 43
    // characters, so its frame starts with 2B 00 00 00 in hex. The braces make a string of exactly
    // four characters, zeros included.
    return std::string{static_cast<char>(head.size()), 0, 0, 0} + head + bytes;
  };
  struct Case {
    const char* what;
    std::string event;
    Json payload;
    bool binary;
    std::string data;
  };
  // In a binary frame the member is taken out of the payload and its key is given under `bytes`.
  // That field names one key of the top object, so two binary members, bytes deeper down, bytes in
  // a list or a payload that is itself bytes go as numbers in text. Empty bytes still count as a
  // member: the frame is binary and ends right after its head. The tab in the escaping row is byte
  // 9.
  const Case cases[] = {
      {"a chunk", "system-audio-chunk",
       Json{{"captureId", "c"}, {"sequence", 3}, {"pcm", Json::binary({1, 0, 254, 255})}}, true,
       frame_of(R"({"event":"system-audio-chunk","payload":{"captureId":"c","sequence":3},"bytes":"pcm"})",
                std::string{'\x01', '\0', '\xfe', '\xff'})},
      {"no bytes at all", "x", Json::binary({}), false, R"({"event":"x","payload":[]})"},
      {"empty bytes, the key first", "x", Json{{"b", Json::binary({})}, {"n", 1}}, true,
       frame_of(R"({"event":"x","payload":{"n":1},"bytes":"b"})", "")},
      {"a name that needs escaping", "a\"b", Json{{"b", Json::binary({9})}}, true,
       frame_of(R"({"event":"a\"b","payload":{},"bytes":"b"})", "\t")},
      {"no bytes", "coach:delta", Json{{"n", 1}}, false, R"({"event":"coach:delta","payload":{"n":1}})"},
      {"no payload", "global-record-toggle", nullptr, false, R"({"event":"global-record-toggle","payload":null})"},
      {"two members with bytes", "x", Json{{"a", Json::binary({1})}, {"b", Json::binary({2, 3})}}, false,
       R"({"event":"x","payload":{"a":[1],"b":[2,3]}})"},
      {"bytes deeper down", "x", Json{{"a", Json{{"b", Json::binary({4})}}}, {"n", 1}}, false,
       R"({"event":"x","payload":{"a":{"b":[4]},"n":1}})"},
      {"bytes in a list", "x", Json::array({Json::binary({5}), 6}), false, R"({"event":"x","payload":[[5],6]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = bridge::encode_event(c.event, c.payload);
    EXPECT_EQ(frame.binary, c.binary);
    // Compares the whole string by its length, so zero bytes in the length field and in the
    // payload are checked too.
    EXPECT_EQ(frame.data, c.data);
  }
}

}  // namespace
}  // namespace sonvale
