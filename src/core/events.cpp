/*
 * Hands each event to the sinks and to the matching listeners. emit copies both sets under the
 * mutex and calls them after releasing it, so a callback may itself emit, listen or unlisten
 * without deadlock.
 */
#include "core/events.h"

#include <algorithm>

namespace sonvale {

void Events::emit(const std::string& event, const Json& payload) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lk(mu_);
    sinks.reserve(sinks_.size());
    // Locking the weak pointer keeps the sink alive through its delivery; expired ones leave the
    // list here.
    std::erase_if(sinks_, [&](const std::weak_ptr<EventSink>& w) {
      auto s = w.lock();
      if (!s) return true;
      sinks.push_back(std::move(s));
      return false;
    });
    for (const auto& l : listeners_)
      if (l.event.empty() || l.event == event) listeners.push_back(l.fn);
  }
  for (const auto& s : sinks) s->deliver(event, payload);
  for (const auto& l : listeners) (*l)(event, payload);
}

void Events::add_sink(const std::shared_ptr<EventSink>& sink) {
  std::lock_guard lk(mu_);
  sinks_.push_back(sink);
}

size_t Events::listen(std::string event, Listener fn) {
  std::lock_guard lk(mu_);
  size_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::make_shared<Listener>(std::move(fn))});
  return id;
}

// An emit that has already copied the listener can still call it after this returns.
void Events::unlisten(size_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.id == id; });
}

}  // namespace sonvale
