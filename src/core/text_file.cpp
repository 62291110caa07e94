/*
 * Loads a whole file into memory under a byte limit and accepts it only when it is valid UTF-8.
 * The size from stat gives an early refusal and a first buffer size, while the read loop counts
 * the bytes that really arrive, since a file can grow and a device may report size 0. The
 * descriptor is closed before length and encoding are judged, so those error returns have nothing
 * to release.
 */
#include "core/text_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sonvale {

namespace {

Error too_large(uint64_t size, uint64_t max) {
  return Error(fmt::format("file too large ({} bytes, max {})", size, max));
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error("file does not exist");
  if (::stat(path.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<uint64_t>(st.st_size), max_bytes);

  // Non-blocking so that a named pipe without a writer answers at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(std::strerror(errno));
  std::string text;
  // One byte past the limit tells a full file from one too long: with a limit of 10, an 11th byte
  // proves the excess.
  const size_t cap = static_cast<size_t>(max_bytes) + 1;
  text.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
  size_t got = 0;
  for (;;) {
    // A read with no room left would return 0 and pass for the end of the file, so the buffer
    // grows first.
    if (got == text.size()) {
      if (text.size() >= cap) break;
      text.resize(std::min(cap, text.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error(std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat now{};
  bool have_size = ::fstat(fd, &now) == 0;
  ::close(fd);
  if (got > max_bytes)
    return too_large(std::max<uint64_t>(got, have_size ? static_cast<uint64_t>(now.st_size) : 0), max_bytes);
  // The unfilled tail is zero bytes, which would pass the UTF-8 check and end up in the text.
  text.resize(got);
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 are left out: they could only encode values below 0x80, which fit in one byte.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace sonvale
