/*
 * Carries the user's choice of back end from JSON to a working object. The decoders at the end
 * turn a JSON value into a ProviderConfig, looking the kind's name up in a table; build_provider
 * then picks the class for that kind and hands it the configuration. The same table gives the
 * names back for output and for the error text of an unknown kind. Nothing here keeps mutable
 * state, so the functions can be called in any order.
 */
#include "ai/provider.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ai/anthropic.h"
#include "ai/gemini.h"
#include "ai/ollama.h"
#include "ai/openai.h"

namespace sonvale::ai {

namespace {

struct KindNames {
  ProviderKind kind;
  std::string_view wire;
  std::string_view variant;
};

// Rows stand in the order of the enum, because kind_name and kind_variant use the enum's number as
// the index: Mistral is 4 and must be the fifth row. A kind added to the enum needs its row at the
// same place.
constexpr std::array<KindNames, 9> kKinds{{
    {ProviderKind::Ollama, "ollama", "Ollama"},
    {ProviderKind::Openai, "openai", "Openai"},
    {ProviderKind::Anthropic, "anthropic", "Anthropic"},
    {ProviderKind::Gemini, "gemini", "Gemini"},
    {ProviderKind::Mistral, "mistral", "Mistral"},
    {ProviderKind::Deepseek, "deepseek", "Deepseek"},
    {ProviderKind::Minimax, "minimax", "Minimax"},
    {ProviderKind::OpenaiCompat, "openai-compat", "OpenaiCompat"},
    {ProviderKind::SonvaleCloud, "sonvale-cloud", "SonvaleCloud"},
}};

}  // namespace

std::string_view kind_name(ProviderKind kind) { return kKinds[static_cast<size_t>(kind)].wire; }
std::string_view kind_variant(ProviderKind kind) { return kKinds[static_cast<size_t>(kind)].variant; }

std::optional<ProviderKind> kind_from_name(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.wire == name) return k.kind;
  return std::nullopt;
}

namespace provider {

std::unique_ptr<LlmProvider> build_provider(const ProviderConfig& cfg, secrets::SecretStore* credentials) {
  switch (cfg.kind) {
    case ProviderKind::Ollama: return std::make_unique<Ollama>(Ollama::from_cfg(cfg));
    case ProviderKind::Openai: return std::make_unique<OpenAi>(OpenAi::from_cfg(cfg));
    case ProviderKind::Anthropic: return std::make_unique<Anthropic>(Anthropic::from_cfg(cfg));
    case ProviderKind::Gemini: return std::make_unique<Gemini>(Gemini::from_cfg(cfg));
    case ProviderKind::Mistral: return std::make_unique<Mistral>(Mistral::from_cfg(cfg));
    case ProviderKind::Deepseek: return std::make_unique<DeepSeek>(DeepSeek::from_cfg(cfg));
    case ProviderKind::Minimax: return std::make_unique<MiniMax>(MiniMax::from_cfg(cfg));
    case ProviderKind::OpenaiCompat: return std::make_unique<OpenAiCompat>(OpenAi::from_cfg(cfg));
    // The Anthropic class again, made by a different factory; this is the one case that passes
    // `credentials` on.
    case ProviderKind::SonvaleCloud: return std::make_unique<Anthropic>(Anthropic::sonvale_cloud(cfg, credentials));
  }
  // Reached when `kind` holds a number outside the enum, since each enumerator has its case above.
  return std::make_unique<Ollama>(Ollama::from_cfg(cfg));
}

}  // namespace provider

Json f32_widened_json(float v) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace sonvale::ai

namespace sonvale {

ai::ProviderKind Decode<ai::ProviderKind>::from(const Json& v) {
  if (!v.is_string()) throw_invalid_type(v, "string or map");
  const auto& name = v.get_ref<const std::string&>();
  if (auto k = ai::kind_from_name(name)) return *k;
  std::string expected;
  // Runs to the last enumerator, so a kind added after SonvaleCloud stays out of the message until
  // this bound moves.
  for (size_t i = 0; i <= static_cast<size_t>(ai::ProviderKind::SonvaleCloud); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", ai::kind_name(static_cast<ai::ProviderKind>(i)));
  }
  throw DecodeError(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

ai::ProviderConfig Decode<ai::ProviderConfig>::from(const Json& v) {
  ai::ProviderConfig cfg;
  if (v.is_object()) {
    cfg.kind = field<ai::ProviderKind>(v, "kind");
    cfg.url = opt_field<std::string>(v, "url");
    cfg.api_key = opt_field<std::string>(v, "apiKey");
    cfg.model = opt_field<std::string>(v, "model");
    return cfg;
  }
  if (v.is_array()) {
    if (v.empty()) throw DecodeError("invalid length 0, expected struct ProviderConfig with 4 elements");
    if (v.size() > 4) throw DecodeError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    cfg.kind = Decode<ai::ProviderKind>::from(v[0]);
    // Each length test guards its own index: with two elements `url` is read, while `api_key` and
    // `model` keep their empty defaults.
    if (v.size() > 1) cfg.url = Decode<std::optional<std::string>>::from(v[1]);
    if (v.size() > 2) cfg.api_key = Decode<std::optional<std::string>>::from(v[2]);
    if (v.size() > 3) cfg.model = Decode<std::optional<std::string>>::from(v[3]);
    return cfg;
  }
  throw_invalid_type(v, "struct ProviderConfig");
}

}  // namespace sonvale
