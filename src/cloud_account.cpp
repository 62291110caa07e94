/*
 * Reads the device token from the process environment anew on each call, with an empty variable
 * counting as unset.
 */
#include "cloud_account.h"

#include <cstdlib>

namespace sonvale::cloud {

Result<std::string> device_token() {
  const char* v = std::getenv("SONVALE_DEVICE_TOKEN");
  if (v == nullptr || *v == '\0') return Error::object(Json{{"kind", "Unauthorized"}});
  return std::string(v);
}

}  // namespace sonvale::cloud
