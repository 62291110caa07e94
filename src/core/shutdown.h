// Orderly shutdown of the services that own threads, tasks or processes.
// Services register their stop step at start-up; the steps always run in the
// same order, one after the other: system-audio capture, the cancellable jobs
// (before the services they may still be talking to), the linked-folder
// watcher, the local model engine. Each step must be harmless when its work is
// already done, so the whole procedure can run twice (tray quit, then the exit
// request) and even concurrently with itself. A step never reports an error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sonvale {

class App;

class ShutdownCoordinator {
 public:
  enum class Step { SystemAudio = 0, Jobs = 1, FolderWatcher = 2, LocalEngine = 3 };

  void add(Step step, std::function<void()> fn);
  // Runs every registered step in order; exceptions are dropped.
  void run();

 private:
  std::mutex mu_;
  std::vector<std::pair<Step, std::shared_ptr<std::function<void()>>>> steps_;
};

// Stops the owned services (see above). Blocks until every step is done.
void shutdown_owned_services(App& app);

}  // namespace sonvale
