/*
 * Registers the commands for the cloud account: credits, packs, stream preflight, file
 * transcription, service addresses and the stored device token. Requests to the service go through
 * with_token, which fetches the token, runs the given request and turns its CloudResult into a
 * reply. The token commands talk to the account functions and the secret store directly.
 */
#include "commands/cloud.h"

#include <map>
#include <string>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/endpoints.h"
#include "cloud/transcribe.h"
#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/secrets.h"

namespace sonvale {

// The preflight's query: an object whose members are all strings.
template <>
struct Decode<std::map<std::string, std::string>> {
  // An empty object gives an empty map. The map sorts by key, so the order in which the page wrote
  // the members is not kept.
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

// A cloud failure is the CloudError object itself ({"kind": ...}).
template <class T>
Result<Json> reply(cloud::CloudResult<T> r) {
  // The error is tested first because value is dereferenced below without another check.
  if (!r) return r.error->to_error();
  // The qualified name is needed: inside this unnamed namespace a plain reply would find the
  // overload above, which hides the general one.
  return commands::reply(Result<T>(std::move(*r.value)));
}

// The token is taken first: without one no request leaves the machine.
template <class F>
Result<Json> with_token(CommandContext& ctx, F request) {
  auto token = cloud::device_token(ctx.app.state().get<secrets::SecretStore>());
  if (!token) return token.error();
  // The request runs before this function returns, so the lambdas passed in may capture their
  // caller's locals by reference. Its return type selects the CloudResult overload of reply.
  return reply(request(*token));
}

}  // namespace

void register_cloud_commands(Router& router) {
  router.add("cloud_credits", Mode::Task, {}, [](CommandContext& ctx) {
    return with_token(ctx, [](const std::string& token) { return cloud::fetch_credits(token, cloud::api_base()); });
  });

  router.add("cloud_credit_packs", Mode::Task, {}, [](CommandContext& ctx) {
    return with_token(
        ctx, [](const std::string& token) { return cloud::fetch_credit_packs(token, cloud::api_base()); });
  });

  router.add("cloud_stream_preflight", Mode::Task, {"query"}, [](CommandContext& ctx) {
    // Arguments are read before the token is looked up, so they are dealt with first even when no
    // token is stored.
    auto query = ctx.args.req<std::map<std::string, std::string>>("query");
    return with_token(
        ctx, [&](const std::string& token) { return cloud::stream_preflight(token, cloud::api_base(), query); });
  });

  router.add("transcribe_audio_cloud", Mode::Task, {"filePath", "language", "model"}, [](CommandContext& ctx) {
    auto file = ctx.args.req<std::string>("filePath");
    auto language = ctx.args.req<std::string>("language");
    auto model = ctx.args.req<std::string>("model");
    return with_token(ctx, [&](const std::string& token) {
      // file, language and model are borrowed from the handler, which stays in scope until
      // with_token is done.
      return cloud::transcribe_file(token, cloud::api_base(), file, language, model, ctx.app.runtime());
    });
  });

  router.add("service_endpoints", Mode::Task, {}, [](CommandContext& ctx) {
    const auto& e = ctx.app.state().get<cloud::ServiceEndpoints>();
    // Result<Json> is spelled out because this lambda declares no return type and would otherwise
    // give back a bare Json.
    return Result<Json>(
        Json{{"cloudStream", e.cloud_stream}, {"deepgramStream", e.deepgram_stream}, {"accountPage", e.account_page}});
  });

  router.add("cloud_device_token", Mode::Immediate, {}, [](CommandContext& ctx) {
    return reply(cloud::device_token(ctx.app.state().get<secrets::SecretStore>()));
  });

  // The settings' token field: whether a token is stored, never the token.
  router.add("cloud_device_token_state", Mode::Task, {}, [](CommandContext& ctx) -> Result<Json> {
    auto state = cloud::device_token_state(ctx.app.state().get<secrets::SecretStore>());
    // A failed lookup is passed on as an error, which keeps it apart from the answer that no token
    // is stored.
    if (!state) return state.error();
    return Json{{"stored", state->stored}, {"fromEnvironment", state->from_environment}};
  });

  // A text stores the token; null or an empty text removes it.
  router.add("cloud_set_device_token", Mode::Task, {"token"}, [](CommandContext& ctx) -> Result<Json> {
    auto token = ctx.args.opt<std::string>("token");
    SONVALE_TRY(cloud::set_device_token(ctx.app.state().get<secrets::SecretStore>(), token.value_or("")));
    return Json(nullptr);
  });
}

}  // namespace sonvale::commands
