/*
 * Decodes provider settings from JSON, builds provider objects from them and checks how
 * temperatures are printed as JSON numbers. The factory tests hand a ProviderConfig to
 * build_provider or to an Anthropic factory function and read the public fields of the result,
 * after a downcast where only the base pointer is returned. Two environment variables feed the
 * cloud provider, so both tests that build providers set them first through scoped guards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/anthropic.h"
#include "ai/gemini.h"
#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/provider.h"
#include "ai_test_util.h"

namespace sonvale::ai {
namespace {

TEST(ProviderConfig, Reading) {
  struct Case {
    const char* json;
    // A null here marks an unknown kind. The expected text is then put together from the kind in
    // the JSON and all_kinds.
    const char* expected;  // "kind|url|key|model" with "-" for absent, or the error text
  };
  const char* all_kinds =
      "`ollama`, `openai`, `anthropic`, `gemini`, `mistral`, `deepseek`, `minimax`, `openai-compat`, "
      "`sonvale-cloud`";
  // Objects may carry extra keys, and null counts as absent. Arrays are read by position as kind,
  // url, key, model: one element is enough, none or five is an error. Kind names are
  // case-sensitive, so "OpenAI" is refused.
  const Case cases[] = {
      {R"({"kind":"openai"})", "openai|-|-|-"},
      {R"({"kind":"openai-compat","url":"http://x","apiKey":"k","model":"m","other":1})", "openai-compat|http://x|k|m"},
      {R"({"kind":"sonvale-cloud","url":null,"apiKey":null,"model":null})", "sonvale-cloud|-|-|-"},
      {R"({"kind":"gemini","url":"","apiKey":" "})", "gemini|| |-"},
      {R"(["ollama"])", "ollama|-|-|-"},
      {R"(["mistral","u",null,"m"])", "mistral|u|-|m"},
      {R"({"url":"x"})", "missing field `kind`"},
      {R"({"kind":"OpenAI"})", nullptr},
      {R"({"kind":"claude"})", nullptr},
      {R"({"kind":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":"openai","url":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct ProviderConfig with 4 elements"},
      {R"(["openai",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"("openai")", "invalid type: string \"openai\", expected struct ProviderConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string got;
    try {
      auto cfg = decode<ProviderConfig>(Json::parse(c.json));
      // Using "-" for absent keeps an empty string visible. The gemini case has url "" and key "
      // ", which gives "gemini|| |-", so neither is trimmed or dropped.
      got = std::string(kind_name(cfg.kind)) + "|" + cfg.url.value_or("-") + "|" + cfg.api_key.value_or("-") + "|" +
            cfg.model.value_or("-");
    } catch (const DecodeError& e) {
      got = e.what();
    }
    if (c.expected) {
      EXPECT_EQ(got, c.expected);
    } else {
      // Only the two null cases get here, and both are objects with a string kind, so the lookup
      // and the conversion hold.
      auto name = Json::parse(c.json)["kind"].get<std::string>();
      EXPECT_EQ(got, "unknown variant `" + name + "`, expected one of " + all_kinds);
    }
  }
}

TEST(ProviderConfig, KindNames) {
  EXPECT_EQ(kind_variant(ProviderKind::OpenaiCompat), "OpenaiCompat");
  EXPECT_EQ(kind_variant(ProviderKind::Openai), "Openai");
  // The loop needs the enumerators to run without gaps from 0 and SonvaleCloud to stay last. A
  // kind added after it would go unchecked.
  for (int i = 0; i <= static_cast<int>(ProviderKind::SonvaleCloud); ++i) {
    auto k = static_cast<ProviderKind>(i);
    EXPECT_EQ(kind_from_name(kind_name(k)), k);
  }
}

// The factory's defaults, read from the records it builds.
TEST(BuildProvider, DefaultsPerKind) {
  // Keeps values from the surrounding shell out of the defaults expected below.
  testutil::ScopedEnv base("SONVALE_API_BASE", nullptr);
  testutil::ScopedEnv token("SONVALE_DEVICE_TOKEN", nullptr);
  auto build = [](ProviderKind k) { return provider::build_provider(ProviderConfig{k, {}, {}, {}}); };

  auto ollama = build(ProviderKind::Ollama);
  auto* o = dynamic_cast<Ollama*>(ollama.get());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->url, "http://127.0.0.1:11434");
  EXPECT_EQ(o->model, "qwen2.5:3b");

  struct OpenAiLike {
    ProviderKind kind;
    const char* base;
    const char* model;
  };
  const OpenAiLike family[] = {
      {ProviderKind::Openai, "https://api.openai.com", "gpt-4o-mini"},
      {ProviderKind::Mistral, "https://api.mistral.ai", "mistral-small-latest"},
      {ProviderKind::Minimax, "https://api.minimax.io", "MiniMax-M2"},
      {ProviderKind::OpenaiCompat, "https://api.openai.com", "gpt-4o-mini"},
  };
  for (const auto& f : family) {
    SCOPED_TRACE(kind_name(f.kind));
    auto p = build(f.kind);
    // Openai builds an OpenAi directly, while the other three kinds wrap one in a member.
    // Whichever cast succeeds leaves inner on the record that holds the defaults.
    const OpenAi* inner = dynamic_cast<OpenAi*>(p.get());
    if (auto* m = dynamic_cast<Mistral*>(p.get())) inner = &m->inner;
    if (auto* m = dynamic_cast<MiniMax*>(p.get())) inner = &m->inner;
    if (auto* m = dynamic_cast<OpenAiCompat*>(p.get())) inner = &m->inner;
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->url, f.base);
    EXPECT_EQ(inner->model, f.model);
    // A missing key is no error at build time; it becomes an empty string.
    EXPECT_EQ(inner->api_key, "");
  }

  auto ds = build(ProviderKind::Deepseek);
  ASSERT_TRUE(dynamic_cast<DeepSeek*>(ds.get()));
  EXPECT_EQ(dynamic_cast<DeepSeek*>(ds.get())->model, "deepseek-flash");

  auto gem = build(ProviderKind::Gemini);
  auto* g = dynamic_cast<Gemini*>(gem.get());
  ASSERT_TRUE(g);
  // The model is part of the Gemini path, so this one string covers base address, default model
  // and streaming mode.
  EXPECT_EQ(g->endpoint(),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");

  auto an = build(ProviderKind::Anthropic);
  auto* a = dynamic_cast<Anthropic*>(an.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(a->model, "claude-haiku-4-5");
  EXPECT_EQ(a->auth, AnthropicAuth::XApiKey);
  EXPECT_FALSE(a->effort);
  EXPECT_FALSE(a->cloud);

  // The maker's cloud ignores url and model.
  auto cl = provider::build_provider(
      ProviderConfig{ProviderKind::SonvaleCloud, "http://elsewhere.example", "tok", "other-model"});
  auto* c = dynamic_cast<Anthropic*>(cl.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "https://api.sonvale.app/v1/ai/messages");
  EXPECT_EQ(c->model, "claude-haiku-5-5");
  EXPECT_EQ(c->auth, AnthropicAuth::Bearer);
  EXPECT_EQ(c->effort, std::optional<std::string>("low"));
  // Of the three optional settings passed in, only the key is taken over.
  EXPECT_EQ(c->api_key, "tok");
  EXPECT_TRUE(c->cloud);
}

TEST(BuildProvider, TrailingSlashesAndCloudToken) {
  // The base is trimmed of blanks and of its final slash before the path is added. Otherwise the
  // result would contain "9//v1".
  testutil::ScopedEnv base("SONVALE_API_BASE", " http://127.0.0.1:9/ ");
  testutil::ScopedEnv token("SONVALE_DEVICE_TOKEN", "device-tok");
  auto a = Anthropic::from_cfg(ProviderConfig{ProviderKind::Anthropic, "http://h//", "k", {}});
  EXPECT_EQ(a.url, "http://h/v1/messages");
  auto c = Anthropic::sonvale_cloud(ProviderConfig{ProviderKind::SonvaleCloud, {}, {}, {}});
  EXPECT_EQ(c.url, "http://127.0.0.1:9/v1/ai/messages");
  // Without a key from the page, the account's device token stands in.
  EXPECT_EQ(c.api_key, "device-tok");
  // A key from the page wins.
  EXPECT_EQ(Anthropic::sonvale_cloud(ProviderConfig{ProviderKind::SonvaleCloud, {}, "page", {}}).api_key, "page");
}

TEST(Numbers, TemperatureForms) {
  // Widening 0.2f to double exposes its rounding error in the digits, while json_f32 writes the
  // number as the float reads, 0.2.
  EXPECT_EQ(f32_widened_json(0.2f).dump(), "0.20000000298023224");
  EXPECT_EQ(json_f32(0.2f).dump(), "0.2");
  // Whole values keep their ".0", so they stay floating-point numbers in the JSON text.
  EXPECT_EQ(json_f32(0.0f).dump(), "0.0");
  EXPECT_EQ(json_f32(1.0f).dump(), "1.0");
  // JSON has no form for NaN or infinity, so null is written.
  EXPECT_EQ(json_f32(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
  EXPECT_EQ(f32_widened_json(std::numeric_limits<float>::infinity()).dump(), "null");
}

}  // namespace
}  // namespace sonvale::ai
