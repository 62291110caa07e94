// Tar archives (zstd or gzip) made by the tests, with whatever entries a
// test needs, unsafe ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonvale::testing {

// A plain description of one entry, which nothing checks or normalises, so a test can give it an
// absolute path or a link that points outside. The factories fill the fields by position, so the
// order of the members must match theirs.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string content;  // File: the bytes; Symlink and Hardlink: the target
  int mode = 0644;

  static TarEntry file(std::string p, std::string c, int mode = 0644) { return {Kind::File, std::move(p), std::move(c), mode}; }
  static TarEntry dir(std::string p) { return {Kind::Dir, std::move(p), "", 0755}; }
  static TarEntry symlink(std::string p, std::string target) { return {Kind::Symlink, std::move(p), std::move(target), 0777}; }
  static TarEntry hardlink(std::string p, std::string target) { return {Kind::Hardlink, std::move(p), std::move(target), 0644}; }
  static TarEntry fifo(std::string p) { return {Kind::Fifo, std::move(p), "", 0644}; }
};

// Writes the entries in the order given, repeated paths included. The archive must already be
// open, and it still belongs to the caller, who closes and frees it.
inline void add_tar_entries(archive* a, const std::vector<TarEntry>& entries) {
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_perm(e, t.mode);
    // A fixed time keeps the headers from depending on when the test runs.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (t.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, ahead of the data, so it has to be set before the header
        // is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TarEntry::Kind::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link is a regular entry that names another path. It gets no size, since its bytes
        // are those of the target.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.content.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Links keep their target in content, so the kind is checked to keep that text from being
    // written as file data.
    if (t.kind == TarEntry::Kind::File && !t.content.empty())
      archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
}

// The filter and the format have to be chosen before the file is opened, and the entries come
// after. Closing writes the end of the archive and flushes the compressor.
inline void write_tar(const std::filesystem::path& out, bool zstd, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  if (zstd) archive_write_add_filter_zstd(a);
  else archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  add_tar_entries(a, entries);
  archive_write_close(a);
  archive_write_free(a);
}

// An uncompressed tar in memory, for tests that change its bytes.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  // The library writes into this buffer and cannot enlarge it, so the whole archive has to fit in
  // 1 MiB.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // With 1 the last block is not padded to the full block size. A file of 3 bytes then gives a
  // 512-byte header, 512 bytes of padded data and 1024 closing zeros, 2048 in all.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  add_tar_entries(a, entries);
  archive_write_close(a);
  archive_write_free(a);
  // used has its final value only after the close, which adds the closing zeros, so the cut comes
  // last.
  out.resize(used);
  return out;
}

// `bytes` as one gzip stream written to `out`.
inline void write_gzip(const std::filesystem::path& out, const std::string& bytes) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format stores the bytes of a single entry with no tar header around them. The entry
  // below is needed by the library, but its name does not appear among the compressed bytes.
  archive_write_set_format_raw(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  if (!bytes.empty()) archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace sonvale::testing
