/*
 * Turns a request for an absolute path into a response head and, for a GET with bytes to send, an
 * open descriptor with offset and length. The path is first compared with the scope as text, which
 * yields a relative path; that is then opened beneath the scope folder, where the kernel or the
 * component walk enforces the same limit on the real file system. Failures travel through errno
 * from the open helpers to `open_local_file`, which picks the status from it. The one shared state
 * is a flag that remembers that openat2 is unusable.
 */
#include "bridge/local_file_route.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "bridge/assets.h"

namespace sonvale::bridge {

namespace fs = std::filesystem;

namespace {

Response refuse_outside(const Request& req) {
  return text_response(req, http::status::forbidden, "outside the asset scope");
}

Response not_found(const Request& req) { return text_response(req, http::status::not_found, "not found"); }

// An empty file gives 0 to 0, as size - 1 would wrap around; callers must look at the size to tell
// it from one byte.
ByteRange whole(uint64_t size) { return ByteRange{0, size == 0 ? 0 : size - 1}; }

// Decimal digits only, no sign, no space, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: after 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX and is taken, a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// openat2 refused as such (an old kernel, or a sandbox that filters it):
// from then on every open walks.
std::atomic<bool> g_no_openat2{false};

int openat2_beneath(int dir_fd, const char* rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // At most eight retries; after that the error goes to the caller like any other.
  for (int attempt = 0;; ++attempt) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how));
    // EAGAIN: a rename elsewhere raced the lookup; EINTR: a signal.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
    return fd;
  }
}

// Opens one component at a time, each relative to the folder opened before it, so no link is
// followed at any level. It reports the same errno values as openat2, EXDEV for an escape and
// ELOOP for a link, because the caller chooses between 403 and 404 by them.
int walk_beneath(int dir_fd, const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == ".." || s == "/") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(s);
  }
  if (parts.empty()) return ::openat(dir_fd, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  UniqueFd current;
  int at = dir_fd;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY);
    int fd;
    do {
      fd = ::openat(at, parts[i].c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A link named as a folder fails as "not a folder": say it is a link.
      if (errno == ENOTDIR && !last) {
        struct stat st {};
        if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
      }
      return -1;
    }
    // The assignment closes the parent folder, which is possible only now that the child has been
    // opened through it. `at` merely borrows the descriptor that `current` owns.
    current = UniqueFd(fd);
    at = fd;
    if (last) return current.release();
  }
  return -1;  // not reached
}

}  // namespace

UniqueFd open_beneath(int dir_fd, const fs::path& rel, OpenBeneath how) {
  if (rel.is_absolute()) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (how == OpenBeneath::Auto && !g_no_openat2.load(std::memory_order_relaxed)) {
    int fd = openat2_beneath(dir_fd, rel.c_str());
    // Errors such as ENOENT, ELOOP or EXDEV are final answers about the path, so the walk is not
    // tried after them.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return UniqueFd(fd);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return UniqueFd(walk_beneath(dir_fd, rel));
}

ByteRange parse_range(std::string_view r, uint64_t size) {
  ByteRange out = whole(size);
  if (!r.starts_with("bytes=") || r.find(',') != std::string_view::npos) return out;
  r.remove_prefix(6);
  const auto dash = r.find('-');
  if (dash == std::string_view::npos) return out;
  out.partial = true;
  if (dash == 0) {
    // The last n bytes; none of them ("bytes=-0") selects nothing.
    auto n = parse_u64(r.substr(1));
    // Returns a fresh whole range, because `out` is already marked partial. A malformed number
    // thus means the full file, not an error.
    if (!n) return whole(size);
    if (*n == 0) {
      out.satisfiable = false;
      return out;
    }
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" starts at 0.
    out.first = *n >= size ? 0 : size - *n;
  } else {
    auto first = parse_u64(r.substr(0, dash));
    if (!first) return whole(size);
    out.first = *first;
    if (dash + 1 < r.size()) {
      auto last = parse_u64(r.substr(dash + 1));
      if (!last) return whole(size);
      out.last = std::min<uint64_t>(out.last, *last);
    }
  }
  // An empty file fails this for every partial range, as no `first` is below 0.
  out.satisfiable = out.first < size && out.first <= out.last;
  return out;
}

LocalFile open_local_file(const Request& req, std::string_view encoded_path, const fs::path& scope_path,
                          OpenBeneath how) {
  const std::string decoded = assets::percent_decode(encoded_path);
  // The system calls take C strings, which end at the first NUL: "a.wav%00.txt" would open
  // "a.wav".
  if (decoded.find('\0') != std::string::npos)
    return {text_response(req, http::status::bad_request, "bad path"), std::nullopt};
  const fs::path p(decoded);
  if (!p.is_absolute() || scope_path.empty()) return {refuse_outside(req), std::nullopt};

  // The path inside the scope, as the page names it: under the scope as it
  // was given, or under its real location.
  const fs::path wanted = p.lexically_normal();
  // Compares text only, after folding "..": with scope "/rec", "/rec/../etc/x" becomes "../etc/x"
  // and is refused. The scope itself gives ".", which passes here and fails the regular-file test
  // later.
  auto inside = [&](const fs::path& scope) -> std::optional<fs::path> {
    fs::path rel = wanted.lexically_relative(scope.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    return rel;
  };
  auto rel = inside(scope_path);
  if (!rel) {
    std::error_code ec;
    const fs::path real_scope = fs::weakly_canonical(scope_path, ec);
    if (!ec) rel = inside(real_scope);
  }
  if (!rel) return {refuse_outside(req), std::nullopt};

  UniqueFd scope(::open(scope_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!scope) return {not_found(req), std::nullopt};
  UniqueFd fd = open_beneath(scope.get(), *rel, how);
  if (!fd) {
    if (errno == ELOOP || errno == EXDEV) return {refuse_outside(req), std::nullopt};
    return {not_found(req), std::nullopt};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {not_found(req), std::nullopt};

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ByteRange range = whole(size);
  if (auto it = req.find(http::field::range); it != req.end()) range = parse_range(it->value(), size);
  if (!range.satisfiable) {
    Response res = text_response(req, http::status::range_not_satisfiable, "");
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    return {std::move(res), std::nullopt};
  }

  // Both ends are inclusive, so 0 to 499 is 500 bytes; the empty file needs its own case, or its 0
  // to 0 would count as one.
  const uint64_t len = size == 0 ? 0 : range.last - range.first + 1;
  Response res{range.partial ? http::status::partial_content : http::status::ok, req.version()};
  res.set(http::field::content_type, assets::content_type_for(p.filename().string()));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  if (range.partial)
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(size));
  res.keep_alive(req.keep_alive());
  res.content_length(len);
  LocalFile out{std::move(res), std::nullopt};
  // The descriptor moves into the answer only here; for HEAD or an empty file it closes on return,
  // though the head still states the length.
  if (req.method() == http::verb::get && len > 0) out.body = FileBody{std::move(fd), range.first, len};
  return out;
}

}  // namespace sonvale::bridge
