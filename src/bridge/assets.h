// The page packed into the executable: a constant table, sorted by key, of
// Brotli-compressed files. Entries are decompressed on every request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonvale::assets {

struct Entry {
  std::string_view key;  // "/index.html"
  const unsigned char* data;
  size_t size;
};

// The generated table.
std::span<const Entry> table();

struct Asset {
  std::string key;           // the entry that answered
  std::string body;          // decompressed bytes
  std::string content_type;
};

// The entry with exactly this key, or none.
const Entry* find(std::string_view key, std::span<const Entry> entries = table());

// Serves a request path: one trailing "/" dropped, percent-decoded, then the
// path itself, the path + ".html", the path + "/index.html" and at last the
// main page. None only when even "/index.html" is missing.
std::optional<Asset> serve(std::string_view request_path, std::span<const Entry> entries = table());

// Decompresses one entry.
std::string decompress(const Entry& e);

// The content type for a file name (by extension, case-insensitive), with a
// look at the bytes for names without a known extension.
std::string content_type_for(std::string_view name, std::string_view bytes = {});

// Percent-decoding; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view s);

}  // namespace sonvale::assets
