#include "core/shutdown.h"

#include <algorithm>

#include "core/app.h"

namespace sonvale {

void ShutdownCoordinator::add(Step step, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  steps_.emplace_back(step, std::make_shared<std::function<void()>>(std::move(fn)));
  std::stable_sort(steps_.begin(), steps_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void ShutdownCoordinator::run() {
  // Copied out so that no lock of ours is held while a step waits on others.
  std::vector<std::shared_ptr<std::function<void()>>> steps;
  {
    std::lock_guard lk(mu_);
    for (auto& s : steps_) steps.push_back(s.second);
  }
  for (auto& fn : steps) {
    try {
      (*fn)();
    } catch (...) {
    }
  }
}

void shutdown_owned_services(App& app) {
  if (auto c = app.state().try_get<ShutdownCoordinator>()) c->run();
}

}  // namespace sonvale
