#include "cloud/account.h"

#include <cstdlib>

#include "settings/secrets.h"

namespace sonvale::cloud {

namespace {

Error unauthorized() { return Error::object(Json{{"kind", "Unauthorized"}}); }

}  // namespace

Result<std::string> device_token(secrets::SecretStore* store) {
  if (const char* v = std::getenv("SONVALE_DEVICE_TOKEN"); v != nullptr && *v != '\0') return std::string(v);
  if (store == nullptr) return unauthorized();
  // A store that cannot be read leaves the account signed out: the page asks
  // the user to sign in again rather than showing a keyring failure.
  auto stored = store->get(std::string(kDeviceTokenKey));
  if (!stored || !stored.value() || stored.value()->empty()) return unauthorized();
  return std::move(*stored.value());
}

}  // namespace sonvale::cloud
