/*
 * Reads, reports and changes one device token under a single store key. Nothing is cached here, so
 * each call asks its sources again. Reading and reporting both treat an empty variable or stored
 * text as no token, which keeps the reported state in line with the token used.
 */
#include "cloud/account.h"

#include <cstdlib>
#include <string_view>

#include "core/environment.h"
#include "settings/secrets.h"

namespace sonvale::cloud {

namespace {

Error unauthorized() { return Error::object(Json{{"kind", "Unauthorized"}}); }

}  // namespace

Result<std::string> device_token(secrets::SecretStore* store) {
  if (const char* v = environment::get("SONVALE_DEVICE_TOKEN"); v != nullptr && *v != '\0') return std::string(v);
  if (store == nullptr) return unauthorized();
  // A store that cannot be read leaves the account signed out: the page asks
  // the user to sign in again rather than showing a keyring failure.
  auto stored = store->get(std::string(kDeviceTokenKey));
  // The order matters: failed read, then no entry, then empty text, since each test unwraps what
  // the one before it proved present.
  if (!stored || !stored.value() || stored.value()->empty()) return unauthorized();
  return std::move(*stored.value());
}

namespace {

bool environment_token() {
  const char* v = environment::get("SONVALE_DEVICE_TOKEN");
  return v != nullptr && *v != '\0';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<DeviceTokenState> device_token_state(secrets::SecretStore& store) {
  auto stored = store.get(std::string(kDeviceTokenKey));
  if (!stored) return stored.error();
  // Both flags can be true at once.
  return DeviceTokenState{.stored = stored->has_value() && !(*stored)->empty(),
                          .from_environment = environment_token()};
}

Status set_device_token(secrets::SecretStore& store, std::string_view token) {
  while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  // Input such as " \n" is trimmed to nothing and ends here.
  if (token.empty()) return store.remove(std::string(kDeviceTokenKey));
  for (const char c : token) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Error("The device token cannot contain spaces or control characters.");
  }
  return store.set(std::string(kDeviceTokenKey), std::string(token));
}

}  // namespace sonvale::cloud
