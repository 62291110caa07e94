// Seeded random inputs for every parser that takes outside bytes (see
// mutator.h): bridge text and binary frames, request heads (in process and
// against a running server), JSON at depth, the WAV reader, the event-stream
// line buffer, the cloud services' wire types, the engine's runtime archive
// and the files given to the knowledge base.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>

#include "ai/engine/local_engine.h"
#include "ai/sse.h"
#include "ai/stream.h"
#include "audio/chunking.h"
#include "bridge/assets.h"
#include "bridge/auth.h"
#include "bridge/ipc_route.h"
#include "bridge/local_file_route.h"
#include "bridge/messages.h"
#include "bridge/server.h"
#include "cloud/deepgram.h"
#include "cloud/transcribe.h"
#include "cloud/types.h"
#include "core/app.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/router.h"
#include "core/text_util.h"
#include "library/recording_types.h"
#include "library/wav.h"
#include "mutator.h"
#include "rag/import.h"
#include "rag/text.h"
#include "engine/archive_builder.h"
#include "support/bridge_client.h"
#include "support/pdf_fixture.h"
#include "support/raw_socket.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using fuzz::describe;
using fuzz::Mutator;

// The depth of a value, without recursion (the check must not itself be
// what overflows).
size_t depth_of(const Json& v) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [j, d] = stack.back();
    stack.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *j) stack.push_back({&child, d + 1});
  }
  return deepest;
}

// ---- bridge frames ----

const std::vector<std::string>& text_frames() {
  static const std::vector<std::string> s = {
      R"({"id":1,"cmd":"echo_args","args":{"k":"v","n":[1,2,{"x":null}]}})",
      R"({"id":"a-7","cmd":"get_app_version"})",
      R"({"id":3,"cmd":"save_config","args":{"config":{"transcription":{"enabled":true,"language":"es"}}}})",
      R"({"emit":"global-record-toggle","payload":{"on":true}})",
      R"({"emit":"coach:delta","payload":[1,2,3]})",
      R"({"id":4,"cmd":"x","args":null})",
      R"({"id":9,"cmd":"write_audio_chunk","args":{"sessionId":"s","chunk":[0,1,255,16,0]}})",
  };
  return s;
}

void check_message(const bridge::Message& m, size_t i, const std::string& input) {
  if (auto* r = std::get_if<bridge::RefusedMessage>(&m)) {
    EXPECT_EQ(r->error.rfind("invalid message: ", 0), 0u) << describe(i, input);
    EXPECT_GT(r->error.size(), 17u) << describe(i, input);
    EXPECT_TRUE(r->id.is_null() || r->id.is_string() || r->id.is_number_integer()) << describe(i, input);
  } else if (auto* c = std::get_if<bridge::CallMessage>(&m)) {
    EXPECT_TRUE(c->id.is_string() || c->id.is_number_integer()) << describe(i, input);
    EXPECT_TRUE(c->call.args.is_object() || c->call.args.is_null()) << describe(i, input);
    EXPECT_LE(depth_of(c->call.args), kMaxJsonDepth);
  } else {
    EXPECT_LE(depth_of(std::get<bridge::EmitMessage>(m).payload), kMaxJsonDepth);
  }
}

// A message as the handlers see it: a call's byte arrays back among its
// arguments, keys sorted.
std::string seen_by_handlers(const bridge::Message& m) {
  if (auto* r = std::get_if<bridge::RefusedMessage>(&m)) return "refused " + r->id.dump() + " " + r->error;
  if (auto* e = std::get_if<bridge::EmitMessage>(&m)) return "emit " + e->event + " " + e->payload.dump();
  const auto& c = std::get<bridge::CallMessage>(m);
  SortedJson args = parse_sorted_json(c.call.args.dump());
  for (const auto& [key, bytes] : c.call.byte_args) args[key] = bytes;
  return "call " + c.id.dump() + " " + c.call.name + " " + c.call.window + " " + args.dump();
}

TEST(Fuzz, BridgeTextFrames) {
  // With a command that declared a byte array, the frames also take the walk
  // that reads such arrays straight into bytes: it must decode what the full
  // reading decodes.
  App app;
  Router router(app);
  router.add("write_audio_chunk", Mode::Task, Params{"sessionId", "chunk"}.with_byte_array("chunk"),
             [](CommandContext&) -> Result<Json> { return Json(); });
  Mutator mut("bridge-text");
  for (size_t i = 0, n = fuzz::count(); i < n; ++i) {
    const std::string input = mut.next(text_frames());
    const auto tree = bridge::decode_text_message(input, "main");
    check_message(tree, i, input);
    EXPECT_EQ(seen_by_handlers(bridge::decode_text_message(input, "main", &router)), seen_by_handlers(tree))
        << describe(i, input);
  }
}

std::string binary_frame(const std::string& head, const std::string& body) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((head.size() >> (8 * i)) & 0xFF);
  return out + head + body;
}

TEST(Fuzz, BridgeBinaryFrames) {
  const std::vector<std::string> samples = {
      binary_frame(R"({"id":7,"cmd":"local_stt_transcribe_pcm","headers":{"X-Language":"es"}})", std::string(64, '\x01')),
      binary_frame(R"({"id":"b","cmd":"write_audio_chunk","headers":{"x-id":"r1","x-seq":"3"}})", "\x00\x7f\xff"),
      binary_frame(R"({"id":8,"cmd":"x"})", ""),
  };
  Mutator mut("bridge-binary");
  for (size_t i = 0, n = fuzz::count(); i < n; ++i) {
    const std::string input = mut.next(samples);
    check_message(bridge::decode_binary_message(input, "widget"), i, input);
  }
}

// ---- request heads ----

const std::vector<std::string>& request_heads() {
  static const std::vector<std::string> s = {
      "GET /asset/%2Fhome%2Fu%2FSonvale%2FRecordings%2Fa.wav HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n"
      "Cookie: a=b; sonvale_session=0123456789abcdef0123456789abcdef\r\nRange: bytes=0-\r\n\r\n",
      "POST /ipc/echo_args?window=widget HTTP/1.1\r\nHost: localhost:4000\r\nOrigin: http://localhost:4000\r\n"
      "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\nContent-Type: application/json\r\n"
      "Content-Length: 13\r\n\r\n{\"a\":[1,{}]}\n",
      "POST /ipc/local_stt_transcribe_pcm HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nContent-Type: application/octet-stream\r\n"
      "X-Language: es\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
      "GET /bridge?window=main HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      "GET /?token=0123456789abcdef0123456789abcdef&x=%41 HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n",
      "HEAD /assets/index-abc.js HTTP/1.0\r\nHost: 127.0.0.1:4000\r\nRange: bytes=-5\r\n\r\n",
  };
  return s;
}

TEST(Fuzz, RequestHeadsInProcess) {
  Mutator mut("request-heads");
  const std::string token = "0123456789abcdef0123456789abcdef";
  for (size_t i = 0, n = fuzz::count(); i < n; ++i) {
    const std::string input = mut.next(request_heads());
    http::request_parser<http::string_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(1 << 20);
    p.eager(true);
    boost::beast::error_code ec;
    boost::asio::const_buffer buf(input.data(), input.size());
    while (buf.size() > 0 && !p.is_done()) {
      const size_t used = p.put(buf, ec);
      if (ec || used == 0) break;
      buf += used;
    }
    if (ec && ec != http::error::need_more) {
      EXPECT_FALSE(ec.message().empty()) << describe(i, input);
      continue;
    }
    if (!p.is_header_done()) continue;
    const auto& req = p.get();
    (void)bridge::host_allowed(req, 4000);
    (void)bridge::origin_allowed(req, 4000);
    (void)bridge::has_session(req, token);
    const std::string target(req.target());
    const std::string path(bridge::path_of(target));
    (void)bridge::query_param(target, "token");
    (void)bridge::query_param(target, "window");
    (void)bridge::without_param(target, "token");
    (void)bridge::cookie_value(req[http::field::cookie], "sonvale_session");
    const std::string decoded = assets::percent_decode(path);
    EXPECT_TRUE(text::is_valid_utf8(decoded)) << describe(i, input);
    const uint64_t size = mut.below(3) == 0 ? 0 : mut.rng()() >> mut.below(64);
    const auto range = bridge::parse_range(req[http::field::range], size);
    if (range.satisfiable && size > 0) {
      EXPECT_LE(range.first, range.last) << describe(i, input);
      EXPECT_LT(range.last, size) << describe(i, input);
    }
    if (p.is_done()) {
      auto r = p.release();
      auto call = bridge::ipc_call(r, "echo_args");
      if (auto* refused = std::get_if<bridge::Response>(&call)) {
        EXPECT_EQ(refused->result_int(), 400) << describe(i, input);
        EXPECT_FALSE(refused->body().empty()) << describe(i, input);
      } else {
        EXPECT_LE(depth_of(std::get<Call>(call).args), kMaxJsonDepth);
      }
    }
  }
}

// The same heads against a running server: each connection is answered or
// closed, none hangs, and the server answers a plain call afterwards.
TEST(Fuzz, RequestHeadsAgainstTheServer) {
  testing::TempHome home;
  App app;
  Router router(app);
  router.add("echo_args", Mode::Task, {}, [](CommandContext& c) -> Result<Json> { return c.call.args; });
  fs::create_directories(home.home() / "Sonvale/Recordings");
  testing::write_text(home.home() / "Sonvale/Recordings/a.wav", "RIFF....WAVE");
  BridgeOptions opt;
  opt.asset_scope = home.home() / "Sonvale/Recordings";
  opt.max_body = 1 << 20;
  opt.token = "0123456789abcdef0123456789abcdef";
  opt.head_timeout = std::chrono::milliseconds(300);
  BridgeServer server(app, router, opt);
  const uint16_t port = server.start();

  // The samples, pointed at this server.
  std::vector<std::string> samples;
  for (std::string s : request_heads()) {
    for (size_t at; (at = s.find(":4000")) != std::string::npos;) s.replace(at, 5, ":" + std::to_string(port));
    std::string home_encoded;
    for (char c : home.home().string()) home_encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    for (size_t at; (at = s.find("%2Fhome%2Fu")) != std::string::npos;) s.replace(at, 11, home_encoded);
    samples.push_back(s);
  }
  Mutator mut("request-heads-live");
  for (size_t i = 0, n = fuzz::count(0.1); i < n; ++i) {
    const std::string input = mut.next(samples);
    testing::RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    conn.send(input);
    ::shutdown(conn.fd(), SHUT_WR);
    EXPECT_TRUE(conn.closed_by_peer(std::chrono::seconds(10))) << describe(i, input);
  }
  auto r = testing::http_request(port, "POST", "/ipc/echo_args", {{"Authorization", "Bearer " + opt.token}}, "{\"a\":1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}");
  server.stop();
}

// ---- JSON at depth ----

// A random JSON text nested about `depth` levels deep.
std::string random_json(Mutator& mut, size_t depth) {
  std::string out;
  std::vector<char> open;
  for (size_t d = 0; d < depth; ++d) {
    if (mut.chance(50)) {
      out += "[";
      if (mut.chance(30)) out += "1,\"s\",";
      open.push_back(']');
    } else {
      out += "{\"k" + std::to_string(mut.below(3)) + "\":";
      open.push_back('}');
    }
  }
  out += mut.chance(50) ? "null" : "\"leaf\"";
  while (!open.empty()) {
    out += open.back();
    open.pop_back();
  }
  return out;
}

TEST(Fuzz, JsonAtDepth) {
  Mutator mut("json-depth");
  for (size_t i = 0, n = fuzz::count(); i < n; ++i) {
    const size_t depth = 240 + mut.below(40);
    const std::string valid = random_json(mut, depth);
    const bool mutated = mut.chance(60);
    std::string input = valid;
    if (mutated) {
      const std::vector<std::string> one = {valid};
      input = mut.next(one);
    }
    for (bool sorted : {false, true}) {
      std::string error;
      bool ok;
      size_t got_depth = 0;
      if (sorted) {
        auto v = try_parse_sorted_json(input, &error, {.refuse_duplicate_keys = mut.chance(50)});
        ok = v.has_value();
        if (ok) got_depth = depth_of(Json::parse(v->dump()));
      } else {
        auto v = try_parse_json(input, &error, {.refuse_duplicate_keys = mut.chance(50)});
        ok = v.has_value();
        if (ok) {
          got_depth = depth_of(*v);
          EXPECT_EQ(parse_json(v->dump()), *v) << describe(i, input);
        }
      }
      if (ok) {
        EXPECT_LE(got_depth, kMaxJsonDepth) << describe(i, input);
      } else {
        EXPECT_FALSE(error.empty()) << describe(i, input);
      }
      if (!mutated) {
        EXPECT_EQ(ok, depth <= kMaxJsonDepth) << describe(i, input);
        if (!ok) EXPECT_EQ(error, kJsonTooDeep);
      }
    }
  }
}

// ---- the WAV reader ----

std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                const std::string& extra_chunk = "") {
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  auto u32 = [&](uint32_t v) { return u16(static_cast<uint16_t>(v)) + u16(static_cast<uint16_t>(v >> 16)); };
  std::string fmt = u16(tag) + u16(channels) + u32(rate) + u32(rate * channels * (bits / 8)) +
                    u16(static_cast<uint16_t>(channels * (bits / 8))) + u16(bits);
  if (tag == 0xFFFE) {
    fmt += u16(22) + u16(bits) + u32(0) + u16(1) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE" + std::string("fmt ") + u32(static_cast<uint32_t>(fmt.size())) + fmt + extra_chunk +
                     "data" + u32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

TEST(Fuzz, WavReader) {
  testing::TempHome home;
  const fs::path file = home.tmp() / "fuzz.wav";
  std::string pcm(400, '\0');
  for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<char>(k * 37);
  const std::vector<std::string> samples = {
      wav(1, 1, 48000, 16, pcm),
      wav(1, 2, 44100, 24, pcm.substr(0, 396)),
      wav(3, 1, 16000, 32, pcm),
      wav(0xFFFE, 2, 48000, 16, pcm, std::string("LIST\x03\0\0\0abc\0", 12)),
      wav(1, 1, 8000, 8, pcm),
  };
  Mutator mut("wav");
  for (size_t i = 0, n = fuzz::count(0.25); i < n; ++i) {
    const std::string input = mut.next(samples);
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    auto r = WavReader::open(file, 64 + mut.below(200));
    if (!r) {
      EXPECT_FALSE(r.error().text().empty()) << describe(i, input);
      continue;
    }
    const auto spec = r->spec();
    EXPECT_GT(spec.channels, 0u);
    // Never more samples than the file has bytes for.
    EXPECT_LE(static_cast<uint64_t>(r->present_samples()) * (spec.bits_per_sample / 8), input.size()) << describe(i, input);
    EXPECT_LE(r->present_samples(), r->total_samples()) << describe(i, input);
    std::vector<int32_t> ints(97);
    std::vector<float> floats(97);
    std::vector<int16_t> shorts(97);
    size_t read = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      Result<size_t> got = spec.format == SampleFormat::Float
                               ? r->read_float(floats.data(), floats.size())
                               : (spec.bits_per_sample == 16 && mut.chance(50) ? r->read_i16(shorts.data(), shorts.size())
                                                                                : r->read_int(ints.data(), ints.size()));
      if (!got) {
        EXPECT_FALSE(got.error().text().empty()) << describe(i, input);
        break;
      }
      if (*got == 0) break;
      read += *got;
    }
    EXPECT_LE(read, r->total_samples()) << describe(i, input);
  }
}

// ---- the event-stream line buffer ----

TEST(Fuzz, EventStreamLineBuffer) {
  const std::vector<std::string> samples = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"ho\"}}]}\n\ndata: {\"choices\":[]}\r\n\r\ndata: [DONE]\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"ñ€😀\"}}\n\n",
      "{\"message\":{\"content\":\"a\"},\"done\":false}\n{\"done\":true}\n",
      ": keep-alive\r\n\r\ndata:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\r\n",
  };
  Mutator mut("sse");
  for (size_t i = 0, n = fuzz::count(); i < n; ++i) {
    const std::string input = mut.next(samples);
    // The same bytes in one piece and in random pieces give the same lines.
    ai::sse::LineBuffer whole, pieces;
    auto expected = whole.push(input);
    for (auto& l : whole.finish()) expected.push_back(std::move(l));
    std::vector<std::string> got, out;
    for (size_t at = 0; at < input.size();) {
      const size_t len = std::min(input.size() - at, 1 + mut.below(40));
      pieces.push(std::string_view(input).substr(at, len), out);
      got.insert(got.end(), out.begin(), out.end());
      at += len;
    }
    for (auto& l : pieces.finish()) got.push_back(std::move(l));
    EXPECT_EQ(got, expected) << describe(i, input);
    for (const auto& line : got) {
      EXPECT_FALSE(line.empty()) << describe(i, input);
      EXPECT_EQ(line.find('\n'), std::string::npos) << describe(i, input);
      EXPECT_TRUE(text::is_valid_utf8(line)) << describe(i, input);
      // What the providers do with each line: the payload, strictly parsed.
      if (auto payload = ai::data_payload(line)) {
        if (auto v = ai::parse_json_strict(*payload)) EXPECT_LE(depth_of(*v), kMaxJsonDepth);
      }
    }
  }
}

// ---- the cloud services' wire types ----

TEST(Fuzz, CloudWireTypes) {
  const std::vector<std::string> samples = {
      R"({"balance_mc":1000,"balance_credits":1.5,"rates_mc_per_sec":{"live":1,"live_multi":2,"file":1,"file_multi":2},"estimate":{"live_seconds":10,"file_seconds":20},"cloud_paused":false,"orv_mc_per_call":5})",
      R"({"packs":[{"id":"p1","credits":100,"price_eur":9.99,"live_seconds":3600,"checkout_url":"https://example.invalid/c"}]})",
      R"({"results":{"channels":[{"alternatives":[{"transcript":"hola"}]}],"utterances":[{"speaker":0,"transcript":"hola","start":0.5,"end":1.25}]}})",
      R"({"speaker":1,"transcript":"x","start":0,"end":1})",
      R"([2,"y",1.5,2.5])",
      R"({"id":"r","title":"t","date":"2025-01-02T10:00:00+00:00","duration":1.5,"filePath":"/x.wav","transcription":null,"size":10})",
  };
  auto check = [](const auto& result, size_t i, const std::string& input) {
    if (!result) EXPECT_FALSE(result.error().text().empty()) << describe(i, input);
  };
  Mutator mut("cloud-wire");
  for (size_t i = 0, n = fuzz::count(); i < n; ++i) {
    const std::string input = mut.next(samples);
    check(cloud::parse_credits(input), i, input);
    check(cloud::parse_credit_packs(input), i, input);
    check(deepgram::read_answer(input), i, input);
    check(cloud_audio::parse_utt(input), i, input);
    auto file = cloud::parse_file_response(input);
    EXPECT_TRUE(file.value.has_value() != file.error.has_value()) << describe(i, input);
    try {
      (void)decode<Recording>(parse_json_strict(input));
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "") << describe(i, input);
    }
  }
}

// ---- the engine's runtime archive ----

// Removes a tree whatever modes its folders were unpacked with.
void remove_tree(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(p.c_str(), 0700);
    if (auto entries = fs_util::list_dir(p))
      for (const auto& e : *entries) remove_tree(e);
  }
  std::error_code ec;
  fs::remove(p, ec);
}

TEST(Fuzz, EngineArchive) {
  using testing::TarEntry;
  testing::TempHome home;
  const fs::path work = home.root() / "engine";
  const fs::path dest = work / "runtime";
  const fs::path archive = home.tmp() / "ollama.tgz";
  fs::create_directories(home.tmp());
  const std::vector<std::string> samples = {
      testing::tar_bytes({TarEntry::dir("bin"), TarEntry::file("bin/ollama", "#!/bin/sh\n", 0755),
                          TarEntry::dir("lib/ollama"), TarEntry::file("lib/ollama/libggml.so.1", "lib"),
                          TarEntry::symlink("lib/ollama/libggml.so", "libggml.so.1"), TarEntry::symlink("bin/up", ".."),
                          TarEntry::hardlink("lib/copy.so", "lib/ollama/libggml.so.1")}),
      testing::tar_bytes({TarEntry::dir("u1/u2"), TarEntry::symlink("u1/u2/up", "../.."),
                          TarEntry::symlink("bin/ollama", "../u1/u2/up/../victim")}),
      testing::tar_bytes({TarEntry::file("a", std::string(3000, 'a')), TarEntry::symlink("b", "a"),
                          TarEntry::symlink("c", "b/../a"), TarEntry::fifo("d")}),
  };
  Mutator mut("engine-archive");
  for (size_t i = 0, n = fuzz::count(0.1); i < n; ++i) {
    const std::string input = mut.next(samples);
    remove_tree(work);
    fs::create_directories(dest);
    testing::write_gzip(archive, input);
    auto st = ai::local_engine::unpack_archive(archive, ai::local_engine::ArchiveKind::Tgz, dest, {1000, 1 << 20});
    if (!st) EXPECT_FALSE(st.error().text().empty()) << describe(i, input);
    else EXPECT_TRUE(ai::local_engine::links_stay_inside(dest)) << describe(i, input);
    // Nothing was written beside the destination.
    auto beside = fs_util::list_dir(work);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->size(), 1u) << describe(i, input);
  }
  remove_tree(work);
}

// ---- the knowledge base's imported files ----

TEST(Fuzz, KnowledgeImportSources) {
  testing::TempHome home;
  fs::create_directories(home.tmp());
  const std::vector<std::string> samples = {
      "# Pricing\n\n| Plan | Price |\n|---|---|\n| Pro | 29 EUR |\n\nCaf\u00e9 \u2014 na\u00efve. Next? Yes!\n",
      std::string("plain text\r\nline two\twith tabs\n") + std::string(1500, 'x') + " end.\n",
      testing::one_page_pdf("Lumen CRM Pro costs 29 EUR per user"),
  };
  const char* kinds[] = {"md", "txt", "pdf"};
  Mutator mut("rag-import");
  for (size_t i = 0, n = fuzz::count(0.1); i < n; ++i) {
    const std::string input = mut.next(samples);
    const fs::path file = home.tmp() / (std::string("doc.") + kinds[mut.below(3)]);
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    auto bytes = rag::read_import_source(file);
    ASSERT_TRUE(bytes) << describe(i, input);
    EXPECT_EQ(*bytes, input) << describe(i, input);
    auto text = rag::extract_document_text(file);
    if (!text) {
      EXPECT_FALSE(text.error().text().empty()) << describe(i, input);
      continue;
    }
    for (const auto& chunk : rag::chunk_text(*text)) {
      EXPECT_FALSE(chunk.empty()) << describe(i, input);
      EXPECT_TRUE(text::is_valid_utf8(chunk)) << describe(i, input);
    }
  }
}

}  // namespace
}  // namespace sonvale
