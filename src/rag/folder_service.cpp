/*
 * Runs link, manual sync, unlink and watcher passes one at a time behind a single mutex, and
 * drives the polling loop of the watcher. The four entry points that do folder work take a guard
 * from lock_sync first and keep it until they return, so an id lookup and the work after it form
 * one unit. An exception unwinding through a guard sets poisoned_, which lock_sync tests before
 * handing out the next one. The loop and stop share the stopping_ flag and meet at the same mutex.
 */
#include "rag/folder_service.h"

#include <exception>
#include <iostream>
#include <thread>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime.h"
#include "core/shutdown.h"

namespace sonvale::rag_folders {

void emit_folders_changed(Events& events, const std::string& project_id) {
  try {
    Json payload = Json::object();
    payload["projectId"] = project_id;
    events.emit(kFoldersChangedEvent, payload);
  } catch (...) {  // an event that cannot be sent is dropped
  }
}

// The number of exceptions already in flight is the baseline: a guard made during unwinding starts
// at 1 and poisons only at 2.
RagFolderService::SyncGuard::SyncGuard(RagFolderService& s, std::unique_lock<std::mutex> lk)
    : service_(&s), lock_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}

// A moved-from guard owns no lock and does nothing. The flag is set before the lock_ member
// releases the mutex, so the next holder sees it.
RagFolderService::SyncGuard::~SyncGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) service_->poisoned_ = true;
}

Result<RagFolderService::SyncGuard> RagFolderService::lock_sync() {
  std::unique_lock lk(sync_mu_);
  // Tested with the mutex held; returning the error releases it, so later callers get the same
  // error instead of blocking.
  if (poisoned_) return Error(kSyncLockPoisoned);
  return SyncGuard(*this, std::move(lk));
}

Result<RagLinkedFolder> RagFolderService::link(Db& db, rag::RagEngine& engine, std::string_view project_id,
                                               std::string_view path) {
  auto guard = lock_sync();
  if (!guard) return guard.error();
  return link_folder(FolderStore::over(db), project_id, path, engine);
}

Result<std::pair<std::string, RagLinkedFolder>> RagFolderService::sync(Db& db, rag::RagEngine& engine,
                                                                      std::string_view link_id) {
  auto guard = lock_sync();
  if (!guard) return guard.error();
  // An unknown link ends here, before any sync work. Errors returned as results do not poison the
  // lock.
  auto project = db.with_conn([&](sql::Connection& c) { return folder_project_id(c, link_id); });
  if (!project) return project.error();
  auto folder = sync_folder(FolderStore::over(db), link_id, engine);
  if (!folder) return folder.error();
  return std::make_pair(std::move(*project), std::move(*folder));
}

Result<std::string> RagFolderService::unlink(Db& db, rag::RagEngine& engine, std::string_view link_id) {
  auto guard = lock_sync();
  if (!guard) return guard.error();
  auto project = db.with_conn([&](sql::Connection& c) { return folder_project_id(c, link_id); });
  if (!project) return project.error();
  SONVALE_TRY(unlink_folder(FolderStore::over(db), link_id, engine));
  return project;
}

Result<std::vector<RagLinkedFolder>> RagFolderService::sync_all(Db& db, const SyncEnv& env) {
  auto guard = lock_sync();
  if (!guard) return guard.error();
  return sync_all_folders_locked(FolderStore::over(db), env);
}

void RagFolderService::stop(Runtime& runtime) {
  // Set before waiting: with the order reversed, the loop could begin further passes after the
  // wait.
  stopping_.store(true, std::memory_order_release);
  (void)runtime.run_blocking([this] {
    std::lock_guard lk(sync_mu_);  // a poisoned lock is still a lock to wait for
  });
}

void RagFolderService::add_shutdown_step(ShutdownCoordinator& coordinator, Runtime& runtime) {
  coordinator.add(ShutdownCoordinator::Step::FolderWatcher, [this, &runtime] { stop(runtime); });
}

void RagFolderService::watch(App& app, Db& db, rag::RagEngine& engine) {
  // Lives outside the loop so that remembered failures outlast a pass; it serves as both the
  // embedder and the failure memory.
  WatcherMemory memory(engine, params_.model_retry);
  const SyncEnv env{memory, engine.search_cache(), &memory, {}};
  while (!stopping_.load(std::memory_order_acquire)) {
    // The pass's own error and a failure of the task that runs it are
    // reported apart.
    std::optional<Result<std::vector<RagLinkedFolder>>> outcome;
    std::string task_failure;
    try {
      outcome.emplace(app.runtime().spawn_blocking([&] { return sync_all(db, env); }).get());
    } catch (const std::exception& e) {
      task_failure = e.what();
    } catch (...) {
      task_failure = std::string(Runtime::kBackgroundTaskFailed);
    }
    if (!outcome) {
      std::cerr << "[rag folders] periodic sync task failed: " << task_failure << "\n";
    } else if (!*outcome) {
      std::cerr << "[rag folders] periodic sync failed: " << outcome->error().text() << "\n";
    } else {
      for (const auto& f : **outcome) emit_folders_changed(app.events(), f.project_id);
    }
    passes_.fetch_add(1, std::memory_order_acq_rel);
    // The wait is cut into ticks so that a stop is noticed after about one of them.
    for (int i = 0; i < params_.ticks_between_passes; ++i) {
      if (stopping_.load(std::memory_order_acquire)) break;
      std::this_thread::sleep_for(params_.tick);
    }
  }
}

void start_folder_watcher(App& app, std::shared_ptr<Db> db, std::shared_ptr<rag::RagEngine> engine,
                          std::shared_ptr<RagFolderService> service) {
  if (service->watcher_started_.exchange(true)) return;
  service->watcher_running_.store(true, std::memory_order_release);
  // The task shares ownership of the database, engine and service, but app is held by reference
  // and must outlive it.
  app.runtime().spawn([&app, db = std::move(db), engine = std::move(engine), service = std::move(service)] {
    // Clears the flag even when watch leaves by an exception.
    struct Ended {
      RagFolderService& s;
      ~Ended() { s.watcher_running_.store(false, std::memory_order_release); }
    } ended{*service};
    service->watch(app, *db, *engine);
  });
}

}  // namespace sonvale::rag_folders
