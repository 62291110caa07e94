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

}  // namespace sonvale::cloud
