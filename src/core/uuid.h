// Random identifiers: UUID version 4 in the 36-character lower-case
// hyphenated form, from the operating system's random source (OpenSSL).
#pragma once

#include <string>

namespace sonvale::uuid {

// Throws std::runtime_error only when the random source fails, which the
// caller cannot mend either.
std::string v4();

}  // namespace sonvale::uuid
