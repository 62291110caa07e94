#include "shell/gtk/main_loop.h"

#include <glib.h>

namespace sonvale::shell {

MainLoop::MainLoop() : main_(std::this_thread::get_id()) {}

void MainLoop::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    // One idle source drains our own queue, which keeps the order of the
    // posts whatever GLib does with sources of equal priority.
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainLoop::dispatch), this, nullptr);
  }
}

int MainLoop::dispatch(void* self_ptr) {
  auto* self = static_cast<MainLoop*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(self->mu_);
    batch.swap(self->queue_);
  }
  for (auto& job : batch) {
    try {
      job();
    } catch (...) {
    }
  }
  std::lock_guard lk(self->mu_);
  if (!self->queue_.empty() && !self->stopped_) return G_SOURCE_CONTINUE;
  self->scheduled_ = false;
  return G_SOURCE_REMOVE;
}

void MainLoop::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // Destroying the jobs outside the lock breaks their promises.
}

}  // namespace sonvale::shell
