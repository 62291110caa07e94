/*
 * Makes signed update packages in memory for tests: a fresh Ed25519 key, key and signature texts
 * in minisign's layout, gzip tar bundles and small shell scripts. A signer's key pair and key id
 * are set once in its constructor and only read afterwards, so its signatures and its public key
 * text carry the same id. Bundle bytes pass to the signer as plain data; neither half knows about
 * the other.
 */
#include "support/update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "shell/updates/signature.h"

namespace sonvale::testing {

// key_id (8 bytes) and public_raw (32 bytes) hold raw binary, not text; they become Base64 only
// inside the key and signature files.
struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  std::string key_id;
  std::string public_raw;
};

namespace {

std::string ed25519_sign(EVP_PKEY* pkey, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // digest here. `len` goes in as the buffer's capacity and comes back as the signature's length.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b-512 failed");
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

}  // namespace

TestSigner::TestSigner() : key_(new Key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
  key_->public_raw.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(key_->public_raw.data()), &len);
  key_->key_id.resize(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(key_->key_id.data()), 8);
}

TestSigner::~TestSigner() {
  EVP_PKEY_free(key_->pkey);
  delete key_;
}

std::string TestSigner::public_key() const {
  // The first line is fixed text, so the random key id appears only in the payload: 2 + 8 + 32 =
  // 42 bytes, or 56 Base64 characters.
  const std::string file = "untrusted comment: minisign public key 0123456789ABCDEF\n" +
                           updates::base64_encode("Ed" + key_->key_id + key_->public_raw) + "\n";
  // The whole file is encoded again, so a reader must decode twice to reach the key.
  return updates::base64_encode(file);
}

std::string TestSigner::sign(std::string_view data, const Options& options) const {
  const std::string signature = ed25519_sign(key_->pkey, options.prehashed ? blake2b512(data) : std::string(data));
  // The second signature covers the first one's 64 raw bytes followed by the trusted comment, so
  // altering either breaks it.
  const std::string global = ed25519_sign(key_->pkey, signature + options.trusted_comment);
  // The tag must agree with what was signed: "ED" for the digest, "Ed" for the data itself.
  const std::string file = "untrusted comment: signature from minisign secret key\n" +
                           updates::base64_encode((options.prehashed ? "ED" : "Ed") + key_->key_id + signature) +
                           "\ntrusted comment: " + options.trusted_comment + "\n" + updates::base64_encode(global) +
                           "\n";
  return updates::base64_encode(file);
}

std::string TestSigner::sign_release(std::string_view data, std::string_view version) const {
  Options o;
  o.trusted_comment += "\tversion:" + std::string(version);
  return sign(data, o);
}

std::string make_bundle(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  auto write_cb = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // Leaves the last block unpadded, so the output ends with the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size is written in the tar header, so it must be set before the header goes out.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::Type::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the archive's end and the gzip trailer into `out`, so it must come before the
  // return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string version_script(std::string_view version, std::string_view rest) {
  return "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"Sonvale " + std::string(version) +
         "\"; exit 0; fi\n" + std::string(rest);
}

}  // namespace sonvale::testing
