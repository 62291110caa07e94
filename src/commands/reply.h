// A handler's answer from a service's result, so that handlers do not unwrap
// results by hand:
//   return reply(library.rename(id, name));   // Status: null, or the error
//   return reply(cloud.fetch_credits(...));  // the value as JSON, or the error
// The error passes through as it is (a text, or the command's own object).
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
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

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

}  // namespace detail

// The JSON of a value: Json itself, then a `to_json()` member, then a free
// `to_json(value)`, then an optional (null when empty) or a vector (an array)
// of such values, then whatever Json converts from (strings, numbers).
template <class T>
Json to_reply_json(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Json>) {
    return std::forward<T>(value);
  } else if constexpr (detail::HasMemberToJson<V>) {
    return value.to_json();
  } else if constexpr (detail::HasFreeToJson<V>) {
    return to_json(std::forward<T>(value));  // an rvalue may be moved from
  } else if constexpr (detail::is_optional<V>::value) {
    if (!value) return Json(nullptr);
    return to_reply_json(*std::forward<T>(value));
  } else if constexpr (detail::is_vector<V>::value) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (auto&& item : value) {
      if constexpr (std::is_rvalue_reference_v<T&&>)
        out.push_back(to_reply_json(std::move(item)));
      else
        out.push_back(to_reply_json(item));
    }
    return out;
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

// A value the service already wrote as JSON text goes out as it is (the
// command is registered with `Router::add_text`).
inline Result<JsonText> reply(Result<JsonText> r) { return r; }

inline Result<Json> reply(const Status& s) {
  if (!s) return s.error();
  return Json();
}

}  // namespace sonvale::commands
