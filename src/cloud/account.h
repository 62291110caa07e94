// The signed-in account of the maker's cloud service.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace sonvale::secrets {
class SecretStore;
}

namespace sonvale::cloud {

// Where the credential store keeps the account's device token.
inline constexpr std::string_view kDeviceTokenKey = "cloud.deviceToken";

// The account's bearer device token: the environment variable
// SONVALE_DEVICE_TOKEN when it is set and not empty, else the value stored
// under `kDeviceTokenKey` in `store`, the credential store that the start-up
// chose (null: no store at hand, only the variable counts). Without either
// (or when the store cannot be read), the cloud error object
// {"kind":"Unauthorized"}. Makes no request and never logs the token.
Result<std::string> device_token(secrets::SecretStore* store);
inline Result<std::string> device_token(secrets::SecretStore& store) { return device_token(&store); }

// What the settings show of the token, never the token itself.
struct DeviceTokenState {
  bool stored = false;            // the credential store holds a token
  bool from_environment = false;  // SONVALE_DEVICE_TOKEN is set and wins
};
// Fails with the store's text when it cannot be read.
Result<DeviceTokenState> device_token_state(secrets::SecretStore& store);

// Stores the token the user gave, without the white space around it (a
// pasted token often ends in a line break); an empty one removes the stored
// token. A token with white space or control characters inside is refused:
// it goes into a request header as it is.
Status set_device_token(secrets::SecretStore& store, std::string_view token);

}  // namespace sonvale::cloud
