/*
 * Answers page requests from a sorted table of Brotli-compressed entries. A request path is
 * trimmed, decoded and turned into four candidate keys; the first one found by binary search is
 * decompressed, then typed by its extension or, failing that, by its first bytes. No state is kept
 * between calls.
 */
#include "bridge/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "core/text_util.h"

namespace sonvale::assets {

// Binary search, so `entries` must be in ascending byte order of key; an unsorted table would hide
// keys that are present. lower_bound gives the first key not less than the wanted one, which may
// be a different key, hence the equality test.
const Entry* find(std::string_view key, std::span<const Entry> entries) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

// Runs the decoder with a 64 KiB buffer until it stops asking for room, so the unpacked size need
// not be known. Input that ends early leaves the result at "needs more input", which is reported
// as corrupt too.
std::string decompress(const Entry& e) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) throw std::runtime_error("brotli: out of memory");
  std::string out;
  size_t avail_in = e.size;
  const uint8_t* next_in = e.data;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the check below, so that the throw does not leak the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("brotli: corrupt asset " + std::string(e.key));
  return out;
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the sign: "%41" becomes "A", while "%4" and "%zz" stay as
    // written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += s[i];
  }
  return text::utf8_lossy(raw);
}

std::string content_type_for(std::string_view name, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "audio/webm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".mp4", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
  };
  // Only the last path segment is searched for a dot: "/v1.2/readme" has no extension, rather than
  // ".2/readme".
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = text::ascii_lower(base.substr(dot));
    for (auto [e, t] : kTypes)
      if (e == ext) return std::string(t);
  }
  // No known extension: a quick look at the content.
  if (bytes.starts_with("\x89PNG")) return "image/png";
  // The size test must come first, because substr(8) throws on fewer than 8 bytes.
  if (bytes.starts_with("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WAVE") return "audio/wav";
  if (bytes.starts_with("<!DOCTYPE html") || bytes.starts_with("<!doctype html") || bytes.starts_with("<html"))
    return "text/html; charset=utf-8";
  if (bytes.starts_with("{") || bytes.starts_with("[")) return "application/json";
  return "application/octet-stream";
}

std::optional<Asset> serve(std::string_view request_path, std::span<const Entry> entries) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // "/help/" tries "/help", "/help.html", "/help/index.html", then "/index.html"; the empty path
  // has already become "index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (const Entry* e = find(key, entries)) {
      Asset a;
      a.key = key;
      a.body = decompress(*e);
      a.content_type = content_type_for(key, a.body);
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace sonvale::assets
