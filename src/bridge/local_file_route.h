// GET|HEAD /asset/<percent-encoded absolute path>: a local file for the page
// (recordings playback). Only regular files inside the scope are served, and
// the file is opened once: beneath a descriptor of the scope folder, with no
// symbolic link followed on the way (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or a walk one component at a time with O_NOFOLLOW
// where openat2 is missing), and everything after that, the checks and the
// bytes, comes from that descriptor. Swapping a file for a link while
// requests run can therefore never serve a file from elsewhere.
//
// Elsewhere, a link or a path with a NUL (%00) is refused (403, 400), missing
// is 404. One byte range ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206,
// several ranges the whole file; a range that selects nothing, "bytes=-0"
// included, is 416. The content type follows the file's extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge/request.h"
#include "core/unique_fd.h"

namespace sonvale::bridge {

enum class OpenBeneath {
  Auto,  // openat2 where the kernel has it, else the walk
  Walk,  // always the walk (the fallback, so that tests can run it)
};

// Opens `rel` (a relative path without "..") beneath the folder `dir_fd`
// for reading, following no symbolic link, and without blocking on a FIFO.
// An empty descriptor with errno set on failure: ELOOP for a link on the
// way, EXDEV for an escape, ENOENT/ENOTDIR when missing.
UniqueFd open_beneath(int dir_fd, const std::filesystem::path& rel, OpenBeneath how = OpenBeneath::Auto);

// The bytes a GET answer streams: `length` bytes from `offset` of `fd`.
struct FileBody {
  UniqueFd fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// An answer to an /asset request: the head (status and headers, with the
// Content-Length of the body to come) and, when there are bytes to send, the
// opened file to stream them from. Without `body` the head is the whole
// answer (refusals, HEAD, empty ranges).
struct LocalFile {
  Response head;
  std::optional<FileBody> body;
};

// Opens and checks the file; reads nothing of it. May block on the disk
// (one open and one stat).
LocalFile open_local_file(const Request& req, std::string_view encoded_path, const std::filesystem::path& scope,
                          OpenBeneath how = OpenBeneath::Auto);

// The byte range a Range header value selects in a file of `size` bytes.
struct ByteRange {
  uint64_t first = 0, last = 0;  // inclusive
  bool partial = false;          // false: the whole file
  bool satisfiable = true;
};
ByteRange parse_range(std::string_view value, uint64_t size);

}  // namespace sonvale::bridge
