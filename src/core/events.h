// Events from the back end to the pages. `emit` hands the event to every
// window's sink (and to in-process listeners) in the order of the calls made
// by one thread. No lock of the caller's should be held while emitting;
// sinks never block (they queue).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace sonvale {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const std::string& event, const Json& payload) = 0;
};

class Events {
 public:
  using Listener = std::function<void(const std::string& event, const Json& payload)>;

  void emit(const std::string& event, const Json& payload);

  // Sinks are held weakly: a closed window's sink simply disappears.
  void add_sink(const std::shared_ptr<EventSink>& sink);
  // In-process listener for one event name ("" listens to every event).
  // Returns an id for `unlisten`.
  size_t listen(std::string event, Listener fn);
  void unlisten(size_t id);

 private:
  struct Entry {
    size_t id;
    std::string event;
    std::shared_ptr<Listener> fn;
  };
  std::mutex mu_;
  std::vector<std::weak_ptr<EventSink>> sinks_;
  std::vector<Entry> listeners_;
  size_t next_id_ = 1;
};

}  // namespace sonvale
