#include "bridge/local_file_route.h"

#include <algorithm>
#include <fstream>

#include "bridge/assets.h"

namespace sonvale::bridge {

namespace fs = std::filesystem;

namespace {

Response refuse_outside(const Request& req) {
  return text_response(req, http::status::forbidden, "outside the asset scope");
}

struct ByteRange {
  uint64_t first = 0, last = 0;  // inclusive
  bool partial = false;          // false: the whole file
  bool satisfiable = true;
};

ByteRange whole(uint64_t size) { return ByteRange{0, size == 0 ? 0 : size - 1}; }

// "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes; anything
// else, several ranges included, is the whole file.
ByteRange parse_range(std::string_view r, uint64_t size) {
  ByteRange out = whole(size);
  if (r.substr(0, 6) != "bytes=" || r.find(',') != std::string_view::npos) return out;
  r.remove_prefix(6);
  auto dash = r.find('-');
  try {
    if (dash == 0) {
      uint64_t n = std::stoull(std::string(r.substr(1)));
      if (n == 0) return whole(size);
      out.first = n >= size ? 0 : size - n;
    } else if (dash != std::string_view::npos) {
      out.first = std::stoull(std::string(r.substr(0, dash)));
      if (dash + 1 < r.size()) out.last = std::min<uint64_t>(out.last, std::stoull(std::string(r.substr(dash + 1))));
    }
  } catch (const std::exception&) {
    return whole(size);
  }
  out.partial = true;
  out.satisfiable = out.first < size && out.first <= out.last;
  return out;
}

}  // namespace

Response local_file_response(const Request& req, std::string_view encoded_path, const fs::path& scope_path) {
  fs::path p(assets::percent_decode(encoded_path));
  std::error_code ec;
  if (!p.is_absolute()) return refuse_outside(req);
  // Links are resolved before the scope check: a link inside the scope to a
  // file elsewhere is refused.
  fs::path real = fs::canonical(p, ec);
  if (ec) return text_response(req, http::status::not_found, "not found");
  fs::path scope = fs::weakly_canonical(scope_path, ec);
  if (ec || scope.empty()) return refuse_outside(req);
  auto rel = real.lexically_relative(scope);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return refuse_outside(req);
  if (!fs::is_regular_file(real, ec)) return text_response(req, http::status::not_found, "not found");

  std::ifstream f(real, std::ios::binary);
  if (!f) return text_response(req, http::status::not_found, "not found");
  const uint64_t size = fs::file_size(real, ec);
  ByteRange range = whole(size);
  if (auto it = req.find(http::field::range); it != req.end()) range = parse_range(it->value(), size);
  if (!range.satisfiable) {
    Response res = text_response(req, http::status::range_not_satisfiable, "");
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    return res;
  }

  std::string body;
  const uint64_t len = size == 0 ? 0 : range.last - range.first + 1;
  if (req.method() == http::verb::get && len > 0) {
    body.resize(len);
    f.seekg(static_cast<std::streamoff>(range.first));
    f.read(body.data(), static_cast<std::streamsize>(len));
    body.resize(static_cast<size_t>(f.gcount()));
  }
  Response res{range.partial ? http::status::partial_content : http::status::ok, req.version()};
  res.set(http::field::content_type, assets::content_type_for(real.string()));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  if (range.partial)
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(size));
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(len);
  return res;
}

}  // namespace sonvale::bridge
