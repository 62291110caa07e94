// The runtime installer: the latest release's Linux archive from GitHub,
// downloaded with a running SHA-256, verified, unpacked into a staging
// folder and moved into engine/runtime only once the executable is in place.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "ai/engine/local_engine.h"
#include "core/app.h"
#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "settings/paths.h"

namespace sonvale::ai {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace local_engine {

namespace {

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The path's non-empty components, "." and ".." included.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > from) parts.emplace_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

// The path's components, or none when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> relative_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : split_components(path)) {
    if (part == "..") return std::nullopt;
    if (part != ".") parts.push_back(std::move(part));
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

// A link target that stays inside the tree when read from the link's folder.
bool link_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int64_t depth = static_cast<int64_t>(link_parts.size()) - 1;  // the link's folder
  size_t from = 0;
  while (from <= target.size()) {
    size_t slash = target.find('/', from);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(from, slash - from);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    from = slash + 1;
  }
  return true;
}

// No component of the path (the last one included) may already be a link:
// writing there would write wherever the link points.
bool no_link_on_the_way(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path p = dest;
  for (const auto& part : parts) {
    p /= part;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return true;  // nothing there yet, nor below
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Follows `target`, read from the folder `at` (components below `root`), the
// way the kernel would: component by component, through every link met on
// the way, each read where it stands. A textual check is not enough: a link
// that climbs to the root of the tree looks harmless, and a second link that
// climbs further through it leaves the tree. False when the path would leave
// `root`, names an absolute place or loops.
bool resolves_inside(const fs::path& root, std::vector<std::string> at, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> todo = split_components(target);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const fs::path here = root / join(at);
    struct stat st {};
    // Nothing there: the kernel would stop; the rest is still read as text,
    // so that no later step may climb out either.
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > 40) return false;  // the kernel's own limit: a loop
    std::error_code ec;
    const fs::path next = fs::read_symlink(here, ec);
    if (ec || next.native().empty() || next.native().front() == '/') return false;
    at.pop_back();
    auto more = split_components(next.native());
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return true;
}

}  // namespace

bool links_stay_inside(const fs::path& root) {
  std::vector<std::vector<std::string>> folders{{}};
  while (!folders.empty()) {
    const std::vector<std::string> folder = std::move(folders.back());
    folders.pop_back();
    auto entries = fs_util::list_dir(root / join(folder));
    if (!entries) return false;
    for (const auto& entry : *entries) {
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) return false;
      auto here = folder;
      here.push_back(entry.filename().native());
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(here));
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry, ec);
        if (ec || !resolves_inside(root, folder, target.native())) return false;
      }
    }
  }
  return true;
}

Status unpack_archive(const fs::path& archive_path, ArchiveKind kind, const fs::path& dest, UnpackLimits limits) {
  const std::string_view k = kind_text(kind);
  const std::string unsafe = fmt::format("unsafe path in Ollama {}", k);
  ReadArchive in;
  WriteDisk out;
  if (kind == ArchiveKind::TarZst) archive_read_support_filter_zstd(in.a);
  else archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error(fmt::format("open archive: {}", fs_util::errno_text(errno)));
  // Opening reads the first block to recognise the format: a file that is no
  // such archive fails here.
  if (archive_read_open_fd(in.a, fd.get(), 1 << 16) != ARCHIVE_OK)
    return Error(fmt::format("read {}: {}", k, archive_text(in.a)));

  std::set<std::string> files_so_far;  // regular files, for hard links
  uint64_t entries = 0, bytes = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error(fmt::format("read {}: {}", k, archive_text(in.a)));
    if (++entries > limits.entries) return Error("Ollama archive too large");
    const char* raw = archive_entry_pathname(e);
    auto parts = relative_parts(raw ? raw : "");
    if (!parts) return Error(unsafe);
    if (parts->empty()) continue;  // "./" itself
    const std::string rel = join(*parts);
    if (!no_link_on_the_way(dest, *parts)) return Error(unsafe);

    const char* hard = archive_entry_hardlink(e);
    const mode_t type = archive_entry_filetype(e);
    if (hard != nullptr) {
      auto target = relative_parts(hard);
      if (!target || files_so_far.count(join(*target)) == 0) return Error(unsafe);
      archive_entry_set_hardlink(e, (dest / join(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr || !link_stays_inside(*parts, target)) return Error(unsafe);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error(unsafe);  // devices, FIFOs, sockets
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      bytes += static_cast<uint64_t>(archive_entry_size(e));
      if (bytes > limits.bytes) return Error("Ollama archive too large");
    }
    // No set-id bits and nothing writable by others from an archive.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    archive_entry_set_pathname(e, (dest / rel).c_str());

    r = archive_write_header(out.a, e);
    if (r < ARCHIVE_WARN) return Error(fmt::format("extract {}: {}", k, archive_text(out.a)));
    if (hard == nullptr && type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Error(fmt::format("{} entry: {}", k, archive_text(in.a)));
        if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN)
          return Error(fmt::format("extract {}: {}", k, archive_text(out.a)));
      }
      files_so_far.insert(rel);
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
      return Error(fmt::format("extract {}: {}", k, archive_text(out.a)));
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN) return Error(fmt::format("extract {}: {}", k, archive_text(out.a)));
  // Each link passed the textual check when it was written; only the whole
  // tree shows where a chain of them leads.
  if (!links_stay_inside(dest)) return Error(unsafe);
  return {};
}

}  // namespace local_engine

namespace {

std::string machine_name() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// https, or plain http to a loopback host (the tests' fake servers).
bool fit_for_download(const std::string& url) { return http::credentials_allowed(url); }

// A machine that cannot reach the release host can still get the runtime:
// its archive, unpacked by hand into the runtime folder, is found at the next
// start of the engine.
void note_offline(const http::Transfer& t, const std::string& archive) {
  if (!t.failure() || !t.failure()->host_unreachable) return;
  auto dir = local_engine::runtime_dir();
  if (!dir) return;
  std::cerr << fmt::format("[engine] offline? unpack {} by hand into {} (so that it holds bin/ollama)\n", archive,
                           text::path_text(*dir));
}

void emit_engine(Events& events, std::string label, uint64_t downloaded, uint64_t total) {
  emit_progress(events, "engine:progress", EngineProgress{"engine", std::move(label), downloaded, total}.to_json());
}

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(const std::string& s) { EVP_DigestUpdate(ctx, s.data(), s.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

// Moves the unpacked tree into the runtime folder, the entry that holds the
// executable last, so that the executable never stands without its libraries.
Status move_into(const fs::path& staging, const fs::path& dest, const fs::path& exe_top) {
  auto entries = fs_util::list_dir(staging);
  if (!entries) return entries.error();
  std::stable_partition(entries->begin(), entries->end(), [&](const fs::path& p) { return p != exe_top; });
  for (const auto& from : *entries) {
    fs::path to = dest / from.filename();
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::rename(from, to, ec);
    if (ec) return Error(ec.message());
  }
  return {};
}

}  // namespace

Result<local_engine::ReleaseAsset> LocalEngine::release_asset() {
  auto arch = local_engine::linux_arch(params_.machine.empty() ? machine_name() : params_.machine);
  if (!arch) return arch.error();
  const std::string url = params_.github_api_base + "/repos/ollama/ollama/releases/latest";
  if (!fit_for_download(url)) return Error(fmt::format("release lookup: refusing plain http to {}", http::redact_url(url)));
  http::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", "sonvale"});
  req.timeout = 30s;
  req.redirects = [](const std::string&, const std::string& target) { return fit_for_download(target); };
  http::Transfer t(std::move(req));
  if (!t.start()) {
    note_offline(t, fmt::format("ollama-linux-{}.tgz", *arch));
    return Error(fmt::format("release lookup: {}", t.failure()->message));
  }
  if (t.status() < 200 || t.status() > 299) return Error(fmt::format("release lookup http: {}", http::status_text(t.status())));
  std::string body;
  if (!t.read_to_end(body)) return Error(fmt::format("release metadata: {}", t.failure()->message));
  try {
    Json release = parse_json(body);
    for (const auto& a : release.at("assets")) {
      (void)a.at("name").get<std::string>();
      (void)a.at("browser_download_url").get<std::string>();
    }
    return local_engine::pick_release_asset(release, *arch);
  } catch (const std::exception& e) {
    return Error(fmt::format("release metadata: {}", e.what()));
  }
}

Status LocalEngine::download_and_extract(App& app, const local_engine::ReleaseAsset& asset, const fs::path& dest,
                                         std::stop_token stop) {
  const std::string kind(local_engine::kind_text(asset.kind));
  if (!fit_for_download(asset.url))
    return Error(fmt::format("download init: refusing plain http to {}", http::redact_url(asset.url)));
  http::Request req;
  req.url = asset.url;
  req.redirects = [](const std::string&, const std::string& target) {
    auto p = http::parse_url(target);
    return p && (p->scheme == "https" || (p->scheme == "http" && http::is_loopback_host(p->host)));
  };
  bool stalled = false;
  auto last_byte = std::chrono::steady_clock::now();
  const auto stall = params_.stall_timeout;
  http::Transfer t(std::move(req), [&] {
    if (stop.stop_requested()) return true;
    if (std::chrono::steady_clock::now() - last_byte > stall) stalled = true;
    return stalled;
  });
  auto reason = [&] {
    return stalled ? fmt::format("no data received for {} s", stall.count() / 1000) : t.failure()->message;
  };
  if (!t.start()) {
    if (!stalled) note_offline(t, asset.url.substr(asset.url.rfind('/') + 1));
    return Error(fmt::format("download init: {}", reason()));
  }
  if (t.status() < 200 || t.status() > 299) return Error(fmt::format("download http: {}", http::status_text(t.status())));
  uint64_t total = 0;
  if (auto len = t.header("content-length")) {
    try {
      total = std::stoull(*len);
    } catch (const std::exception&) {
    }
  }

  const fs::path partial = dest / fmt::format("ollama.{}.partial", kind);
  // The download is of no use once this run ends, whatever the outcome: a
  // refused archive must not stay behind as a copy of the whole runtime.
  struct RemoveAtEnd {
    const fs::path& path;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_partial{partial};
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  if (f == nullptr) return Error(fmt::format("create file: {}", fs_util::errno_text(errno)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  Sha256 sha;
  uint64_t count = 0, reported = 0;
  const std::string label = "downloading " + kind;
  auto& events = app.events();
  std::string chunk;
  for (;;) {
    last_byte = std::chrono::steady_clock::now();
    if (!t.next_chunk(chunk)) {
      if (t.failure()) return Error(fmt::format("chunk: {}", reason()));
      break;
    }
    sha.update(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
      return Error(fmt::format("write: {}", fs_util::errno_text(errno)));
    count += chunk.size();
    if (count - reported > 999999 || (total != 0 && count == total)) {
      reported = count;
      emit_engine(events, label, count, total);
    }
  }
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
    return Error(fmt::format("flush: {}", fs_util::errno_text(errno)));

  const std::string got = sha.hex();
  if (got.size() != asset.digest.size() || text::ascii_lower(asset.digest) != got) {
    return Error(fmt::format("Wrong SHA-256 for the engine: expected {}, got {}", asset.digest, got));
  }

  emit_engine(events, "extrayendo", count, total);
  // A fresh staging folder beside the runtime folder: a failed unpack leaves
  // nothing behind that a later install would take for a finished one.
  const fs::path staging = dest.parent_path() / "runtime.staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  SONVALE_TRY(paths::create_dirs(staging, fs::perms::owner_all));
  auto unpacked = app.runtime().run_blocking(
      [&] { return local_engine::unpack_archive(partial, asset.kind, staging); }, {});
  if (!unpacked) {
    fs::remove_all(staging, ec);
    return unpacked.error();
  }
  auto exe = local_engine::find_exe_in(staging);
  if (!exe) {
    fs::remove_all(staging, ec);
    return Error("the Ollama executable was not found inside the archive");
  }
  // The engine launches runtime/bin/ollama: an executable found elsewhere
  // in the tree is moved there, or the install would report success and
  // the start would then find nothing.
  const fs::path wanted = staging / "bin" / "ollama";
  if (*exe != wanted) {
    fs::create_directories(wanted.parent_path(), ec);
    fs::rename(*exe, wanted, ec);
    if (ec) {
      std::string msg = ec.message();
      fs::remove_all(staging, ec);
      return Error(msg);
    }
    // A moved link is read from its new folder: it may lead elsewhere now.
    if (!local_engine::links_stay_inside(staging)) {
      fs::remove_all(staging, ec);
      return Error(fmt::format("unsafe path in Ollama {}", kind));
    }
  }
  auto moved = move_into(staging, dest, staging / "bin");
  fs::remove_all(staging, ec);
  return moved;
}

Status LocalEngine::install(App& app) {
  if (const auto& system = system_.path()) {
    std::cerr << fmt::format("[engine] adopting system ollama at {}\n", text::path_text(*system));
    emit_engine(app.events(), "system install detected", 1, 1);
    return {};
  }
  auto job = jobs_.start("install", JobRegistry::IfRunning::Allow);
  if (!job) return job.error();
  // One install at a time; the second finds the first one's executable.
  std::lock_guard serial(install_mu_);
  auto exe = local_engine::engine_path();
  if (!exe) return exe.error();
  std::error_code ec;
  if (fs::exists(*exe, ec)) return {};
  auto dest = local_engine::runtime_dir();
  if (!dest) return dest.error();
  auto asset = release_asset();
  if (!asset) return asset.error();
  SONVALE_TRY(download_and_extract(app, *asset, *dest, job->stop_token()));
  // The mode goes onto the file itself, never through a link: a link keeps
  // the mode its target came with from the archive.
  if (UniqueFd fd(::open(exe->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd.get(), 0755);
  }
  emit_engine(app.events(), "done", 1, 1);
  return {};
}

}  // namespace sonvale::ai
