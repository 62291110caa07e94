// The file-system side of the linked-folder sync: listing a linked folder's
// indexable files with the size and time that recognise unchanged ones,
// reading one of them safely, turning its bytes into text, and rewriting a
// manual import's managed copy. Plain functions: no state, no lock, no
// database. Errors are the operating system's text or the fixed texts below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale::rag_folders {

namespace fs = std::filesystem;

// 32 MiB; a file of exactly this size is accepted.
inline constexpr uint64_t kSourceSizeLimit = 33554432;

inline constexpr const char* kRootReplaced = "linked root was replaced by a symlink or junction";
inline constexpr const char* kRootMoved = "linked root no longer resolves to its registered path";
inline constexpr const char* kNotRegular = "source is not a regular file";
inline constexpr const char* kEscaped = "source escaped linked root";
inline constexpr const char* kTooLarge = "source exceeds 32 MiB limit";
// The decoding error of the knowledge base's text reader.
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kUnsupported = "unsupported linked source format";
inline constexpr const char* kSnapshotNotRegular = "manual import snapshot is not a regular file";
inline constexpr const char* kSnapshotInside = "refusing to overwrite a linked source with its managed snapshot";

struct FolderSource {
  fs::path path;            // canonical
  uint64_t size = 0;        // from the directory entry
  int64_t modified_nanos = 0;  // since the epoch; 0 before it or unknown
  // The status change time, in the same unit: moved by any change to the
  // file, its permissions and owner included, and never set back by hand.
  int64_t changed_nanos = 0;
};

struct FolderScan {
  std::vector<FolderSource> sources;  // sorted component by component
  uint64_t skipped = 0;               // unreadable entries and folders, supported files over the limit
};

// Checks that the registered root is still that folder, then lists it.
// Folders of the eleven skipped names (compared case-sensitively) are not
// entered; no symbolic link below the root is followed.
Result<FolderScan> scan_sources(std::string_view registered_root);
Status scan_directory(const fs::path& root, const fs::path& folder, FolderScan& scan);
// Component-wise byte order: /r/a/b.md before /r/a-b.md.
bool path_less(const fs::path& a, const fs::path& b);
// `p` is `root` or lies inside it, component-wise.
bool is_within(const fs::path& root, const fs::path& p);

struct SourceBytes {
  std::string bytes;
  std::string hash;  // SHA-256, lower-case hex
};
// Opens the file without following a final link and checks type, place and
// size on the open descriptor, so that a file swapped after the checks is
// never read; at most limit + 1 bytes are read.
Result<SourceBytes> read_source(std::string_view registered_root, const fs::path& path);

// Reads from `fd` until its end or until more than `limit` bytes have come
// (then `limit` + 1 of them), whichever is first; `size_hint` sizes the
// first buffer. The error is the operating system's text.
Result<std::string> read_at_most(int fd, uint64_t size_hint, uint64_t limit);

// Text files must be UTF-8 and are kept byte for byte; PDF files are read
// again by the PDF reader.
Result<std::string> extract_source_text(const fs::path& path, std::string_view bytes);

// Replaces a manual import's copy with `bytes` through a temporary file
// beside it, renamed over it: never a half-written copy, never a write
// through a link. A copy inside the linked folder is refused.
Status update_manual_snapshot(const fs::path& snapshot, std::string_view registered_root, std::string_view bytes);

}  // namespace sonvale::rag_folders
