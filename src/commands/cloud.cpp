#include "commands/cloud.h"

#include <map>
#include <string>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/transcribe.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/secrets.h"

namespace sonvale {

// The preflight's query: an object whose members are all strings.
template <>
struct Decode<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v.items()) out[k] = Decode<std::string>::from(val);
    return out;
  }
};

}  // namespace sonvale

namespace sonvale::commands {

namespace {

template <class T, class Shape>
Result<Json> answer(const cloud::CloudResult<T>& r, Shape shape) {
  if (!r) return r.error->to_error();
  return shape(*r.value);
}

}  // namespace

void register_cloud_commands(Router& router) {
  // The token is taken first: without one no request leaves the machine.
  router.add("cloud_credits", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto token = cloud::device_token(ctx.app.state().get<secrets::SecretStore>());
    if (!token) return token.error();
    return answer(cloud::fetch_credits(*token, cloud::api_base()),
                  [](const cloud::Credits& c) { return cloud::to_json(c); });
  });

  router.add("cloud_credit_packs", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto token = cloud::device_token(ctx.app.state().get<secrets::SecretStore>());
    if (!token) return token.error();
    return answer(cloud::fetch_credit_packs(*token, cloud::api_base()),
                  [](const std::vector<cloud::CreditPack>& p) { return cloud::to_json(p); });
  });

  router.add("cloud_stream_preflight", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto query = ctx.args.req<std::map<std::string, std::string>>("query");
    auto token = cloud::device_token(ctx.app.state().get<secrets::SecretStore>());
    if (!token) return token.error();
    return answer(cloud::stream_preflight(*token, cloud::api_base(), query), [](const Json& v) { return v; });
  });

  router.add("transcribe_audio_cloud", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    auto file = ctx.args.req<std::string>("filePath");
    auto language = ctx.args.req<std::string>("language");
    auto model = ctx.args.req<std::string>("model");
    auto token = cloud::device_token(ctx.app.state().get<secrets::SecretStore>());
    if (!token) return token.error();
    return answer(cloud::transcribe_file(*token, cloud::api_base(), file, language, model, ctx.app.runtime()),
                  [](const cloud::FileTranscript& t) { return cloud::to_json(t); });
  });

  router.add("cloud_device_token", Mode::Immediate, [](CommandContext& ctx) -> Result<Json> {
    auto token = cloud::device_token(ctx.app.state().get<secrets::SecretStore>());
    if (!token) return token.error();
    return Json(*token);
  });
}

}  // namespace sonvale::commands
