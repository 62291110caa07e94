// The signed-in account of the maker's cloud service.
#pragma once

#include <string>

#include "result.h"

namespace sonvale::cloud {

// The account's bearer device token, from the environment variable
// SONVALE_DEVICE_TOKEN when it is set and not empty; otherwise the cloud
// error object {"kind":"Unauthorized"}. Never logs the token.
Result<std::string> device_token();

}  // namespace sonvale::cloud
