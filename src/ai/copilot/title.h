// A short snake_case title for a recording from its transcript. The maker's
// cloud is asked first when the caller wants it and the account has a
// token, then the local model engine when it runs; a model's answer goes
// through the naming heuristics, and when no model gives a useful slug the
// title is built from the transcript alone. It never fails: a failure only
// moves on to the next source, and a useless model answer goes straight to
// the heuristic. Reads and writes no database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/engine/local_engine.h"
#include "core/result.h"

namespace sonvale::secrets {
class SecretStore;
}

namespace sonvale::ai::title {

inline constexpr std::string_view kDefaultLocalModel = "qwen2.5:3b-instruct-q4_K_M";
inline constexpr uint32_t kCloudMaxTokens = 256;

// The local model engine as the title suggestion needs it: its loopback
// port when it runs (or was adopted), and one short non-streaming
// generation ("engine not running" without a port).
class LocalModelEngine {
 public:
  virtual ~LocalModelEngine() = default;
  virtual std::optional<uint16_t> port() const = 0;
  virtual Result<std::string> complete(const std::string& model, const std::string& prompt) const = 0;
};

// Stands in until the program has a local engine of its own: never a port.
class NoLocalEngine final : public LocalModelEngine {
 public:
  std::optional<uint16_t> port() const override { return std::nullopt; }
  Result<std::string> complete(const std::string&, const std::string&) const override {
    return Error("engine not running");
  }
};

// The program's own engine: a port once it runs or was adopted.
class LocalEngineRoute final : public LocalModelEngine {
 public:
  explicit LocalEngineRoute(std::shared_ptr<LocalEngine> engine) : engine_(std::move(engine)) {}
  std::optional<uint16_t> port() const override { return engine_->port(); }
  Result<std::string> complete(const std::string& model, const std::string& prompt) const override {
    return engine_->complete(model, prompt);
  }

 private:
  std::shared_ptr<LocalEngine> engine_;
};

// The one prompt of both model routes, with the whole transcript trimmed.
std::string title_prompt(std::string_view transcript);

struct TitleRequest {
  std::string transcript;
  std::optional<std::string> model;  // for the local engine
  bool cloud = false;
};

// `credentials`: where the device token is found besides the environment
// (null: the environment only).
std::string suggest_title_from_transcript(const TitleRequest& request, const LocalModelEngine& engine,
                                          secrets::SecretStore* credentials);

}  // namespace sonvale::ai::title
