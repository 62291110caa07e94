#include "library/import_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs_util.h"
#include "library/peak_pass.h"
#include "library/wav.h"

namespace sonvale::recordings {

namespace fs = std::filesystem;

namespace {

// Large enough that the system calls cost little beside the copying, small
// enough that a block is still in the processor's cache when the peaks walk
// it and the write reads it out again.
constexpr size_t kCopyBuffer = 256 * 1024;

// The preview pass of a WAV source and where its data chunk starts.
struct Preview {
  PeakPass pass;
  uint64_t data_offset;
};

std::optional<Preview> start_preview(const fs::path& from) {
  auto header = WavReader::open(from);
  if (!header) return std::nullopt;
  auto pass = PeakPass::start(header->spec(), header->total_samples(), kPreviewBuckets);
  if (!pass) return std::nullopt;
  return Preview{std::move(*pass), header->data_offset()};
}

// Copies `in`, which is at its start, to the start of `out` through `buf`,
// folding the data chunk's bytes into `preview` on the way.
Status copy_through_buffer(int in, int out, std::vector<uint8_t>& buf, Preview* preview) {
  const uint64_t data_begin = preview ? preview->data_offset : 0;
  const uint64_t data_end = preview ? data_begin + preview->pass.data_bytes() : 0;
  uint64_t at = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fs_util::errno_text(errno));
    }
    if (n == 0) return {};
    const uint64_t end = at + static_cast<uint64_t>(n);
    if (preview) {
      const uint64_t from = std::max(at, data_begin), until = std::min(end, data_end);
      if (from < until) preview->pass.feed(buf.data() + (from - at), static_cast<size_t>(until - from));
    }
    SONVALE_TRY(write_all_at(out, buf.data(), static_cast<size_t>(n), at));
    at = end;
  }
}

Status copy_in_kernel(int in, int out, std::vector<uint8_t>& buf) {
  bool copied_any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // File systems or kernels that cannot copy this pair: the same copy
      // through user space, from the start since nothing was copied.
      const bool unsupported =
          errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM;
      if (!copied_any && unsupported) return copy_through_buffer(in, out, buf, nullptr);
      return Error(fs_util::errno_text(errno));
    }
    if (n == 0) {
      // Some kernel files report no data to copy_file_range but do to read.
      if (!copied_any) return copy_through_buffer(in, out, buf, nullptr);
      return {};
    }
    copied_any = true;
  }
}

}  // namespace

Result<std::optional<std::vector<float>>> copy_for_import(const fs::path& from, const fs::path& to, bool preview) {
  std::optional<Preview> wav = preview ? start_preview(from) : std::nullopt;
  // Allocated before the destination exists, so that nothing can fail
  // between its creation and the clean-up of a failed copy.
  std::vector<uint8_t> buf(kCopyBuffer);
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error(fs_util::errno_text(errno));
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The copy is meeting content: owner-only, whatever the source's mode.
  UniqueFd out = fs_util::open_private(to, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return Error(fs_util::errno_text(errno));
  auto discard = [&](Error e) {
    out.reset();
    ::unlink(to.c_str());  // never leave a partial copy behind
    return e;
  };
  Status copied = wav ? copy_through_buffer(in.get(), out.get(), buf, &*wav) : copy_in_kernel(in.get(), out.get(), buf);
  if (!copied) return discard(copied.error());
  if (::fchmod(out.get(), fs_util::kPrivateFileMode) != 0) return discard(Error(fs_util::errno_text(errno)));
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return Error(fs_util::errno_text(err));
  }
  if (!wav) return std::optional<std::vector<float>>{};
  auto peaks = wav->pass.finish();
  if (!peaks) return std::optional<std::vector<float>>{};
  return std::optional<std::vector<float>>{preview_amplitudes(*peaks)};
}

}  // namespace sonvale::recordings
