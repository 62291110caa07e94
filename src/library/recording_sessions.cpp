/*
 * Keeps the registered sessions, weak references to them and the claims under one lock, and writes
 * the streamed WAV file. `take` removes a session from `sessions` but leaves its weak entry in
 * `live`, which is how `in_use` still sees one that somebody holds. The streaming helpers take no
 * lock themselves, so their caller must hold the writer's.
 */
#include "library/recording_sessions.h"

#include <unistd.h>

#include <cerrno>

#include "core/fs_util.h"
#include "library/wav.h"

namespace sonvale {

Session::Session(std::string id, fs::path path, UniqueFd file) : id_(std::move(id)), path_(std::move(path)) {
  writer_.file = std::move(file);
}

Result<size_t> RecordingSessions::count() const {
  return state_.read([](const State& s) { return s.sessions.size(); });
}

Result<std::shared_ptr<Session>> RecordingSessions::get(const std::string& id) const {
  return state_.read([&](const State& s) -> std::shared_ptr<Session> {
    auto it = s.sessions.find(id);
    return it == s.sessions.end() ? nullptr : it->second;
  });
}

Status RecordingSessions::insert(std::shared_ptr<Session> session) {
  return state_.with([&](State& s) {
    // Expired entries are swept here and nowhere else, so `live` does not grow with every session
    // ever recorded.
    std::erase_if(s.live, [](const auto& kv) { return kv.second.expired(); });
    std::string id = session->id();
    s.live[id] = session;
    s.sessions[id] = std::move(session);
  });
}

Result<std::shared_ptr<Session>> RecordingSessions::take(const std::string& id) {
  return state_.with([&](State& s) -> std::shared_ptr<Session> {
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) return nullptr;
    // Lookup and removal happen under one exclusive lock, so of two callers taking the same id
    // only one gets the session.
    auto taken = std::move(it->second);
    s.sessions.erase(it);
    return taken;
  });
}

Result<bool> RecordingSessions::in_use(const std::string& id) const {
  return state_.read([&](const State& s) {
    if (s.sessions.count(id) != 0 || s.claims.count(id) != 0) return true;
    auto it = s.live.find(id);
    return it != s.live.end() && !it->second.expired();
  });
}

// Once the state is poisoned `in_use` answers the error for every id, so a
// claim that could not be counted protects nothing less.
RecordingSessions::Claim RecordingSessions::claim(const std::string& id) {
  (void)state_.with([&](State& s) { ++s.claims[id]; });
  return Claim(this, id);
}

RecordingSessions::Claim::~Claim() {
  // A claim that was moved from has no owner and must not count down a second time.
  if (owner_ == nullptr) return;
  (void)owner_->state_.with([&](State& s) {
    auto it = s.claims.find(id_);
    // `in_use` tests whether the entry exists, not its number, so it must go at zero. With two
    // claims on one id, the first release leaves 1 and the id stays in use.
    if (it != s.claims.end() && --it->second == 0) s.claims.erase(it);
  });
}

namespace streaming_recording {

Status patch_header_sizes(SessionWriter& w) { return patch_wav_sizes(w.file.get(), w.data_bytes); }

Status append(SessionWriter& w, const uint8_t* data, size_t size) {
  // The position comes from the count, not from the file offset. A failed write returns before the
  // count grows, so the next append starts at the same place and overwrites any partial block.
  SONVALE_TRY(write_all_at(w.file.get(), data, size, kWavHeaderBytes + w.data_bytes));
  w.data_bytes += size;
  return {};
}

Status sync(SessionWriter& w) {
  if (::fsync(w.file.get()) != 0) return Error(fs_util::errno_text(errno));
  return {};
}

}  // namespace streaming_recording
}  // namespace sonvale
