// Calls a command through a router and waits for its one reply.
#pragma once

#include <future>
#include <string>

#include "core/router.h"

namespace sonvale::testing {

inline Result<Json> call_command(Router& router, Call call) {
  std::promise<Result<Json>> p;
  auto f = p.get_future();
  router.dispatch(std::move(call), [&p](Result<Json> r) { p.set_value(std::move(r)); });
  return f.get();
}

inline Result<Json> call_command(Router& router, const std::string& name, Json args = Json::object()) {
  Call c;
  c.name = name;
  c.args = std::move(args);
  return call_command(router, std::move(c));
}

}  // namespace sonvale::testing
