// The WebSocket sessions of /bridge?window=<label>, one per window:
// calls and their replies, raw-body calls, and events both ways.
//
// A session lives from its upgrade until either side closes it. Its frames
// are written one after the other on its connection's strand; `deliver` and
// the replies may come from any thread and never wait. `WsSessions` holds
// the open sessions of one server so that stopping can close them and wait
// until each has ended.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "bridge/request.h"
#include "core/guarded.h"

namespace sonvale {

class Events;
class Router;

namespace bridge {

class WsSession;

class WsSessions {
 public:
  WsSessions(Router& router, Events& events, size_t max_message);
  ~WsSessions();
  WsSessions(const WsSessions&) = delete;
  WsSessions& operator=(const WsSessions&) = delete;

  // Refuses new sessions and asks every open one to close (going away).
  // A peer that does not answer the close is cut off after a short grace.
  void close_all();
  // Returns once every session has ended; call after `close_all`.
  void wait_until_closed();
  size_t open_count() const { return open_count_.load(); }

 private:
  friend class WsSession;
  struct State {
    std::set<std::shared_ptr<WsSession>> open;
    bool closing = false;
  };
  bool add(const std::shared_ptr<WsSession>& session);
  void remove(const std::shared_ptr<WsSession>& session);

  Router& router_;
  Events& events_;
  size_t max_message_;
  Guarded<State> state_{"bridge sessions poisoned"};
  std::atomic<size_t> open_count_{0};  // mirrors state_.open.size(), to wait on
};

// Takes over the socket of an upgrade request and answers it. `sessions`
// (which keeps the server's I/O alive) outlives the session.
void start_ws_session(std::shared_ptr<WsSessions> sessions, boost::asio::ip::tcp::socket&& socket,
                      std::string window, Request upgrade);

}  // namespace bridge
}  // namespace sonvale
