// A handler's answer from a service's result, so that handlers do not unwrap
// results by hand:
//   return reply(library.rename(id, name));   // Status: null, or the error
//   return reply(cloud.fetch_credits(...));  // the value as JSON, or the error
// The error passes through as it is (a text, or the command's own object).
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace sonvale::commands {

namespace detail {

template <class T>
concept HasMemberToJson = requires(const T& v) {
  { v.to_json() } -> std::convertible_to<Json>;
};

// A free `to_json(value)` next to the type (found by argument lookup).
template <class T>
concept HasFreeToJson = requires(const T& v) {
  { to_json(v) } -> std::convertible_to<Json>;
};

}  // namespace detail

// The JSON of a value: Json itself, then a `to_json()` member, then a free
// `to_json(value)`, then whatever Json converts from (strings, numbers,
// vectors of them).
template <class T>
Json to_reply_json(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Json>) {
    return std::forward<T>(value);
  } else if constexpr (detail::HasMemberToJson<V>) {
    return value.to_json();
  } else if constexpr (detail::HasFreeToJson<V>) {
    return to_json(value);
  } else {
    static_assert(std::is_constructible_v<Json, V>, "reply: give the type a to_json() or a Json conversion");
    return Json(std::forward<T>(value));
  }
}

template <class T>
  requires(!std::is_void_v<T>)
Result<Json> reply(Result<T> r) {
  if (!r) return r.error();
  return to_reply_json(std::move(r).value());
}

inline Result<Json> reply(const Status& s) {
  if (!s) return s.error();
  return Json();
}

}  // namespace sonvale::commands
