// Update bundles and their signatures, made by the tests: a minisign-format
// Ed25519 key made afresh with OpenSSL, gzip tar bundles written with
// libarchive, and small stand-in programs that answer --version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonvale::testing {

class TestSigner {
 public:
  TestSigner();  // a new key with a random key id
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The Base64 text of the public-key file (what SONVALE_UPDATE_PUBKEY holds).
  std::string public_key() const;

  struct Options {
    bool prehashed = true;  // "ED" (BLAKE2b-512), else "Ed"
    std::string trusted_comment = "timestamp:1700000000\tfile:sonvale.tar.gz";
  };
  // The Base64 text of a minisign signature file for `data`.
  std::string sign(std::string_view data, const Options& options) const;
  // The usual release signature: prehashed, the trusted comment naming
  // `version`.
  std::string sign_release(std::string_view data, std::string_view version) const;

 private:
  struct Key;
  Key* key_;
};

struct TarEntry {
  enum class Type { File, Symlink, Directory };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Type type = Type::File;
  int mode = 0755;
};
// A gzip-compressed tar of the entries, in order.
std::string make_bundle(const std::vector<TarEntry>& entries);

// A shell script that prints "Sonvale {version}" for --version and
// otherwise runs `rest` (more shell lines).
std::string version_script(std::string_view version, std::string_view rest = "exit 0\n");

}  // namespace sonvale::testing
