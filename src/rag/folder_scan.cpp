/*
 * Finds the supported documents under a registered folder, reads them within a size limit,
 * extracts their text, and replaces a snapshot file that must lie outside the folder.
 * `scan_sources` checks the root and lets `scan_directory` walk down from it. `read_source` does
 * not rely on an earlier scan but checks its path anew, because the tree can change in between. No
 * state is kept between calls: failures come back as errors or, below the root, as a count in the
 * scan.
 */
#include "rag/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "rag/folders.h"
#include "rag/store.h"
#include "rag/text.h"

namespace sonvale::rag_folders {

namespace {

constexpr std::array<std::string_view, 11> kSkippedFolders = {
    ".hg", ".git", ".svn", "dist", "build", ".next", ".nuxt", "target", ".cache", "__pycache__", "node_modules"};

Error os_error() { return Error(fs_util::errno_text(errno)); }

// With a null buffer realpath allocates the result itself, so it is released with free.
Result<fs::path> real_path(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return os_error();
  return fs::path(resolved.get());
}

// Clamps instead of overflowing: times before 1970 become 0 and times too large for 64 bits become
// INT64_MAX.
int64_t nanos_since_epoch(const struct timespec& t) {
  const int64_t sec = t.tv_sec;
  const int64_t nsec = t.tv_nsec;
  if (sec < 0) return 0;
  constexpr int64_t kMax = INT64_MAX;
  // Divides the maximum rather than multiplying `sec`, since the product itself could overflow.
  if (sec > (kMax - nsec) / 1000000000) return kMax;
  return sec * 1000000000 + nsec;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool skipped_folder(const std::string& name) {
  // The lossy conversion lets a name that is not valid UTF-8 be compared too. Case matters:
  // "Build" is not skipped.
  const std::string t = text::utf8_lossy(name);
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), t) != kSkippedFolders.end();
}

}  // namespace

// Compares component by component, not as plain strings: "a/b" comes before "a-b", although '-'
// sorts before '/'.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// Compares whole components, so /data/notes does not contain /data/notes-old; a path counts as
// within itself. Links and ".." are not resolved here, so `p` should be canonical.
bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), x = p.begin();
  for (; r != root.end(); ++r, ++x) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing slash
    if (x == p.end() || r->native() != x->native()) return false;
  }
  return true;
}

Result<FolderScan> scan_sources(std::string_view registered_root) {
  const fs::path registered{std::string(registered_root)};
  struct stat st {};
  // lstat does not follow a link, so a root that was replaced by one is noticed before `real_path`
  // would resolve it.
  if (::lstat(registered.c_str(), &st) != 0) return os_error();
  if (S_ISLNK(st.st_mode)) return Error(kRootReplaced);
  auto canonical = real_path(registered);
  if (!canonical) return canonical.error();
  // Differs when, for example, a folder higher up in the path has become a link.
  if (!paths_equal(registered, *canonical)) return Error(kRootMoved);
  if (::stat(canonical->c_str(), &st) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) return Error(kNotDirectory);
  FolderScan scan;
  SONVALE_TRY(scan_directory(*canonical, *canonical, scan));
  // readdir promises no order; sorting gives the same list for the same tree.
  std::stable_sort(scan.sources.begin(), scan.sources.end(),
                   [](const FolderSource& a, const FolderSource& b) { return path_less(a.path, b.path); });
  return scan;
}

Status scan_directory(const fs::path& root, const fs::path& folder, FolderScan& scan) {
  // Stays open while the subfolders are walked, so the walk holds one descriptor per level of
  // depth.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    // An unreadable root is an error, as it would otherwise look like an empty folder; an
    // unreadable subfolder just adds one to `skipped`.
    if (folder.compare(root) == 0) return os_error();
    ++scan.skipped;
    return {};
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      // A listing that breaks off part way loses its remaining entries; the
      // ones it could not give count as one.
      if (errno != 0) ++scan.skipped;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / name;
    struct stat st {};
    // Links are not followed: they match neither branch below and are passed over uncounted, so a
    // link back to a parent cannot make the walk loop.
    if (::lstat(path.c_str(), &st) != 0) {
      ++scan.skipped;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      if (!rag::is_supported_document(path)) continue;
      auto canonical = real_path(path);
      // A file that has vanished or resolves to a place outside the root is left out without being
      // counted.
      if (!canonical || !is_within(root, *canonical)) continue;
      if (static_cast<uint64_t>(st.st_size) > kSourceSizeLimit) {
        ++scan.skipped;
        continue;
      }
      scan.sources.push_back({std::move(*canonical), static_cast<uint64_t>(st.st_size), nanos_since_epoch(st.st_mtim),
                              nanos_since_epoch(st.st_ctim)});
    } else if (S_ISDIR(st.st_mode)) {
      if (skipped_folder(name)) continue;
      SONVALE_TRY(scan_directory(root, path, scan));
    }
  }
  return {};
}

Result<SourceBytes> read_source(std::string_view registered_root, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return Error(kNotRegular);
  // From here on only the descriptor counts: whatever the path names later
  // is not what was checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // O_NOFOLLOW makes open fail with ELOOP if the name has become a link since the lstat above.
    if (errno == ELOOP) return Error(kNotRegular);
    return os_error();
  }
  // Asked again of the open descriptor, because the path may have been given to another file after
  // the first check. O_NONBLOCK keeps the open from waiting for a writer if that is a FIFO.
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return Error(kNotRegular);
  // Gives the place of the file that is really open, so a parent folder swapped for a link shows
  // up too.
  auto actual = real_path(fmt::format("/proc/self/fd/{}", fd.get()));
  if (!actual) return actual.error();
  if (!is_within(fs::path(std::string(registered_root)), *actual)) return Error(kEscaped);
  if (static_cast<uint64_t>(st.st_size) > kSourceSizeLimit) return Error(kTooLarge);
  auto bytes = read_at_most(fd.get(), static_cast<uint64_t>(st.st_size), kSourceSizeLimit);
  if (!bytes) return bytes.error();
  // The file can grow after fstat; `read_at_most` returns up to one byte over the limit, which is
  // what is detected here.
  if (bytes->size() > kSourceSizeLimit) return Error(kTooLarge);
  SourceBytes out;
  out.bytes = std::move(*bytes);
  out.hash = rag::hash_bytes(out.bytes);
  return out;
}

Result<std::string> read_at_most(int fd, uint64_t size_hint, uint64_t limit) {
  // The extra byte leaves room for the read that reports the end: for a hint of 100 the buffer has
  // 101 bytes, and the second read returns 0 without growing it.
  std::string out(static_cast<size_t>(std::min(size_hint, limit)) + 1, '\0');
  size_t got = 0;
  while (got <= limit) {
    // A full buffer of 101 bytes grows to 101 * 2 + 4096 = 4298, capped at limit + 1. As `got` is
    // at most `limit` here, there is room for at least one byte; a read of zero bytes would look
    // like the end.
    if (got == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, got * 2 + 4096)));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::string> extract_source_text(const fs::path& path, std::string_view bytes) {
  const std::string ext = fs_util::extension(path);
  // An extension that is not valid UTF-8 becomes empty and ends as unsupported.
  const std::string lower = text::is_valid_utf8(ext) ? text::ascii_lower(ext) : std::string();
  if (lower == "md" || lower == "markdown" || lower == "txt") {
    if (!text::is_valid_utf8(bytes)) return Error(kInvalidUtf8);
    return std::string(bytes);
  }
  if (lower == "pdf") return rag::extract_document_text(path);
  return Error(kUnsupported);
}

Status update_manual_snapshot(const fs::path& snapshot, std::string_view registered_root, std::string_view bytes) {
  struct stat st {};
  if (::lstat(snapshot.c_str(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return Error(kSnapshotNotRegular);
  auto canonical = real_path(snapshot);
  if (!canonical) return canonical.error();
  const std::string k = path_key(*canonical);
  const std::string q = path_key(fs::path(std::string(registered_root)));
  // The character after the root's key must be the separator, so a sibling whose name merely
  // begins like the root's is not taken as inside.
  if (k == q || (k.size() > q.size() && k.starts_with(q) && k[q.size()] == '\\'))
    return Error(kSnapshotInside);
  // Placed in the snapshot's own folder so that the rename replaces it in one step; O_EXCL refuses
  // a name that already exists.
  const fs::path temp = snapshot.parent_path() / ("." + snapshot.filename().native() + "." + uuid::v4() + ".tmp");
  UniqueFd fd = fs_util::open_private(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return os_error();
  Status written = fs_util::write_all(fd.get(), bytes);
  // Each step runs only while `written` holds, so the first error is the one returned.
  if (written && ::fsync(fd.get()) != 0) written = os_error();
  if (written && ::close(fd.release()) != 0) written = os_error();
  if (written && ::rename(temp.c_str(), snapshot.c_str()) != 0) written = os_error();
  if (!written) {
    // Closes the descriptor if an earlier step failed; after `release` there is nothing left to
    // close.
    fd.reset();
    ::unlink(temp.c_str());
  }
  return written;
}

}  // namespace sonvale::rag_folders
