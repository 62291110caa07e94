/*
 * Decides whether a bundle may be installed, by checking it against a minisign key and signature.
 * verify_bundle drives the rest: read_public_key and read_signature undo the outer Base64, split
 * the file into lines and decode the binary lines, then ed25519_verify runs once over the bundle
 * (or its digest) and once over the signature joined with the trusted comment. Only after that is
 * the comment searched for the version. The first step that fails ends the check with its own
 * Error.
 */
#include "shell/updates/signature.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace sonvale::updates {

namespace {

constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// The trailing space is part of the prefix, so what follows it is exactly the comment's text.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Gives -1 for "=" as well, so padding is accepted only where base64_decode handles it before
// calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a minisign file; a final line break ends the last line, and
// a carriage return before a line break is part of the break.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

Result<PublicKey> read_public_key(std::string_view public_key_b64) {
  if (public_key_b64.empty()) return Error("no update key is configured");
  auto file = base64_decode(public_key_b64);
  if (!file) return Error("the update key is not Base64");
  // The lines point into *file, which has to stay alive until the last of them is decoded.
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return Error("the update key is not a minisign public key");
  auto raw = base64_decode(lines[1]);
  // The decoded line is 42 bytes: the 2 letters "Ed", 8 of key id and 32 of key. Checking the size
  // first keeps the substr calls below in range.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || !raw->starts_with("Ed"))
    return Error("the update key is not an Ed25519 minisign key");
  return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
}

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the bytes
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

Result<Signature> read_signature(std::string_view signature_b64) {
  auto file = base64_decode(signature_b64);
  if (!file) return Error("the signature is not Base64");
  auto lines = lines_of(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, in that order.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error("the signature is not a minisign signature");
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line is 74 bytes (2 + 8 + 64), while the global signature is the bare 64 bytes
  // with neither letters nor key id.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes || !global || global->size() != kSignatureBytes)
    return Error("the signature is not a minisign signature");
  Signature s;
  // The letters differ only in case, so this comparison must stay case-sensitive.
  const auto alg = raw->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Error("the signature's algorithm is unknown");
  s.prehashed = alg == "ED";
  s.key_id = raw->substr(2, kKeyIdBytes);
  s.signature = raw->substr(2 + kKeyIdBytes);
  // Kept without its prefix, because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = std::move(*global);
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::string& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL also requires the one-shot
  // EVP_DigestVerify for it instead of update and final calls.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch gives 0 and other failures may give a negative value, so only exactly 1 counts as a
  // match.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

// Compares whole fields, so "version:2.0.10" does not pass for version 2.0.1. The match is by
// text, not by precedence: build metadata has to agree too.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto field = comment.substr(0, comment.find_first_of(kBlank));
    if (field == wanted) return true;
    // The field holds at least one character here, so each pass shortens the comment and the loop
    // ends.
    comment.remove_prefix(field.size());
  }
  return false;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Strips one line break in either form, "\n" or "\r\n"; a second one stays and is refused below
  // as a bad length or character.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" stands for zero bits only in the last two places of the last group; anywhere else it
      // falls through to b64_value and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one pad
    // character only 0x4D and 0x61 are written, which is "Ma".
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes need 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Status verify_bundle(std::string_view bundle, std::string_view signature_b64, std::string_view public_key_b64,
                     std::string_view version) {
  auto key = read_public_key(public_key_b64);
  if (!key) return key.error();
  auto sig = read_signature(signature_b64);
  if (!sig) return sig.error();
  // The id only tells which key was meant and gives a clearer reason than a failed match; the
  // proof comes from the signature checks below.
  if (sig->key_id != key->key_id) return Error("the signature was made with another key");

  if (sig->prehashed) {
    auto digest = blake2b512(bundle);
    // Reported apart from a mismatch, since here the digest could not be computed and the bundle
    // itself was not judged.
    if (!digest) return Error("BLAKE2b-512 is not available");
    if (!ed25519_verify(key->key, sig->signature, *digest)) return Error("the signature does not match the bundle");
  } else if (!ed25519_verify(key->key, sig->signature, bundle)) {
    return Error("the signature does not match the bundle");
  }
  // Has to come before names_version: until this holds, the comment is just text that anyone could
  // have changed. The signed message is the 64 signature bytes followed directly by the comment.
  if (!ed25519_verify(key->key, sig->global_signature, sig->signature + sig->trusted_comment))
    return Error("the trusted comment is not signed");
  if (!names_version(sig->trusted_comment, version))
    return Error("the signature does not name version " + std::string(version));
  return {};
}

}  // namespace sonvale::updates
