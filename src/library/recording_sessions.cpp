#include "library/recording_sessions.h"

#include <unistd.h>

#include <cerrno>

#include "core/fs_util.h"
#include "settings/paths.h"

namespace sonvale {

Session::Session(std::string id, fs::path path, UniqueFd file) : id_(std::move(id)), path_(std::move(path)) {
  writer_.file = std::move(file);
}

template <class F>
auto RecordingSessions::locked_shared(F&& f) const -> decltype(f()) {
  std::shared_lock lk(mu_);
  if (poisoned_) return Error("state poisoned");
  try {
    return f();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

template <class F>
auto RecordingSessions::locked_unique(F&& f) -> decltype(f()) {
  std::unique_lock lk(mu_);
  if (poisoned_) return Error("state poisoned");
  try {
    return f();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

Result<size_t> RecordingSessions::count() const {
  return locked_shared([&]() -> Result<size_t> { return sessions_.size(); });
}

Result<std::shared_ptr<Session>> RecordingSessions::get(const std::string& id) const {
  return locked_shared([&]() -> Result<std::shared_ptr<Session>> {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  });
}

Status RecordingSessions::insert(std::shared_ptr<Session> session) {
  return locked_unique([&]() -> Status {
    std::erase_if(live_, [](const auto& kv) { return kv.second.expired(); });
    std::string id = session->id();
    live_[id] = session;
    sessions_[id] = std::move(session);
    return {};
  });
}

Result<std::shared_ptr<Session>> RecordingSessions::take(const std::string& id) {
  return locked_unique([&]() -> Result<std::shared_ptr<Session>> {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::shared_ptr<Session>();
    auto s = std::move(it->second);
    sessions_.erase(it);
    return s;
  });
}

Result<bool> RecordingSessions::in_use(const std::string& id) const {
  return locked_shared([&]() -> Result<bool> {
    if (sessions_.count(id) != 0 || claims_.count(id) != 0) return true;
    auto it = live_.find(id);
    return it != live_.end() && !it->second.expired();
  });
}

RecordingSessions::Claim RecordingSessions::claim(const std::string& id) {
  std::unique_lock lk(mu_);
  ++claims_[id];
  return Claim(this, id);
}

RecordingSessions::Claim::~Claim() {
  if (owner_ == nullptr) return;
  std::unique_lock lk(owner_->mu_);
  auto it = owner_->claims_.find(id_);
  if (it != owner_->claims_.end() && --it->second == 0) owner_->claims_.erase(it);
}

namespace streaming_recording {

namespace {

constexpr uint64_t kMaxDataBytes = 4294967260ull;  // data + 36 must fit in u32

Status pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(fs_util::errno_text(errno));
    }
    if (w == 0) return Error("failed to write whole buffer");
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

Result<fs::path> ensure_recordings_dir() {
  auto home = paths::home_dir();
  if (!home) return Error("Cannot find home dir");
  auto dir = *home / "Sonvale" / "Recordings";
  SONVALE_TRY(paths::create_dirs(dir));
  return dir;
}

Status patch_header_sizes(SessionWriter& w) {
  if (w.data_bytes >= kMaxDataBytes) return Error("Recording too large (>4 GB data chunk)");
  uint8_t b[4];
  put_u32(b, static_cast<uint32_t>(w.data_bytes + 36));
  SONVALE_TRY(pwrite_all(w.file.get(), b, 4, 4));
  put_u32(b, static_cast<uint32_t>(w.data_bytes));
  return pwrite_all(w.file.get(), b, 4, 40);
}

Status append(SessionWriter& w, const uint8_t* data, size_t size) {
  SONVALE_TRY(pwrite_all(w.file.get(), data, size, 44 + w.data_bytes));
  w.data_bytes += size;
  return {};
}

Status sync(SessionWriter& w) {
  if (::fsync(w.file.get()) != 0) return Error(fs_util::errno_text(errno));
  return {};
}

}  // namespace streaming_recording
}  // namespace sonvale
