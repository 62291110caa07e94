// The linked-folder service: the folder-sync lock that serialises every
// piece of linked-folder work (link, manual sync, unlink, watcher pass), and
// the background watcher that syncs all linked folders about every 3 s.
//
// - One per process, created by the start-up and shared by pointer with the
//   commands, the watcher and the shutdown step.
// - The folder-sync lock is a blocking mutex taken only on the blocking
//   pool, always before the database lock. An exception that escapes while
//   it is held poisons it: from then on "linked folder sync lock poisoned".
// - The watcher is one task, started once (a second start does nothing). A
//   pass runs at once, then the task waits 30 ticks of 100 ms, looking at the
//   stop flag before each; passes never overlap. Failures are lines on
//   stderr beginning "[rag folders] "; each synced folder sends
//   "rag:folders-changed".
// - Stopping sets the flag, then takes and drops the lock on the blocking
//   pool: when it returns no link, sync, unlink or pass is running, and the
//   watcher starts no further pass. Commands keep working afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "library/db.h"
#include "rag/engine.h"
#include "rag/folder_sync.h"
#include "rag/folders.h"

namespace sonvale {
class App;
class Events;
class Runtime;
class ShutdownCoordinator;
}  // namespace sonvale

namespace sonvale::rag_folders {

inline constexpr const char* kFoldersChangedEvent = "rag:folders-changed";

// Sends "rag:folders-changed" {"projectId"} to every window.
void emit_folders_changed(Events& events, const std::string& project_id);

class RagFolderService {
 public:
  struct Params {
    std::chrono::milliseconds tick{100};
    int ticks_between_passes = 30;
    // How soon the watcher tries again to load a model that failed to load.
    std::chrono::milliseconds model_retry{60000};
  };
  static Params default_params() { return {}; }

  explicit RagFolderService(Params params = default_params()) : params_(params) {}
  RagFolderService(const RagFolderService&) = delete;
  RagFolderService& operator=(const RagFolderService&) = delete;

  // Holds the folder-sync lock until destroyed; poisons it when an exception
  // is on its way out at that moment.
  class SyncGuard {
   public:
    SyncGuard(SyncGuard&&) = default;
    ~SyncGuard();

   private:
    friend class RagFolderService;
    SyncGuard(RagFolderService& s, std::unique_lock<std::mutex> lk);
    RagFolderService* service_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  Result<SyncGuard> lock_sync();

  // The three commands' work, each under the lock. Sync and unlink also give
  // the link's project id ("Query returned no rows" for an unknown link).
  Result<RagLinkedFolder> link(Db& db, rag::RagEngine& engine, std::string_view project_id, std::string_view path);
  Result<std::pair<std::string, RagLinkedFolder>> sync(Db& db, rag::RagEngine& engine, std::string_view link_id);
  Result<std::string> unlink(Db& db, rag::RagEngine& engine, std::string_view link_id);

  // One pass over all links with the lock held for its whole length.
  Result<std::vector<RagLinkedFolder>> sync_all(Db& db, const SyncEnv& env);

  // Sets the stop flag, then waits on the blocking pool for whatever holds
  // the lock. Harmless to repeat.
  void stop(Runtime& runtime);
  void add_shutdown_step(ShutdownCoordinator& coordinator, Runtime& runtime);

  // For tests and the benchmark: whether the watcher task is alive, and how
  // many passes it has finished.
  bool watcher_running() const { return watcher_running_.load(std::memory_order_acquire); }
  uint64_t passes_done() const { return passes_.load(std::memory_order_acquire); }

 private:
  friend void start_folder_watcher(App& app, std::shared_ptr<Db> db, std::shared_ptr<rag::RagEngine> engine,
                                   std::shared_ptr<RagFolderService> service);
  void watch(App& app, Db& db, rag::RagEngine& engine);

  Params params_;
  std::mutex sync_mu_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watcher_started_{false};
  std::atomic<bool> watcher_running_{false};
  std::atomic<uint64_t> passes_{0};
};

// Starts the watcher task once; later calls do nothing.
void start_folder_watcher(App& app, std::shared_ptr<Db> db, std::shared_ptr<rag::RagEngine> engine,
                          std::shared_ptr<RagFolderService> service);

}  // namespace sonvale::rag_folders
