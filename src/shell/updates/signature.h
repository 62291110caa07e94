// Minisign signatures of update bundles, checked with OpenSSL's Ed25519.
//
// The public key is the Base64 text of a minisign public-key file (its
// untrusted comment line, then the key line); the signature is the Base64
// text of a minisign signature file. A bundle is accepted only when:
//   - the signature's key id is the key's;
//   - it covers the bytes ("Ed") or their BLAKE2b-512 ("ED");
//   - the global signature covers the signature and the trusted comment;
//   - the trusted comment holds the white-space-separated field
//     `version:{version}` of the release being installed.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sonvale::updates {

// Standard Base64 with padding; none for anything else (white space
// included, except one final line break that files often end with).
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Success, or why the bundle is refused (for diagnostics; the page gets one
// fixed text whatever the reason).
Status verify_bundle(std::string_view bundle, std::string_view signature_b64, std::string_view public_key_b64,
                     std::string_view version);

}  // namespace sonvale::updates
