// The result type of the command side: a value, or an error that is either a
// plain text or a structured JSON object that the command defines.
#pragma once

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "core/json.h"

namespace sonvale {

// An error as the page receives it: a JSON string, or an object such as
// {"kind":"Unauthorized"} for the cloud commands.
class Error {
 public:
  Error(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit on purpose
  Error(const char* text) : value_(std::string(text)) {}  // NOLINT
  static Error object(Json value) {
    Error e("");
    e.value_ = std::move(value);
    return e;
  }

  bool is_text() const { return value_.is_string(); }
  // The text of a plain error; for an object, its compact JSON.
  std::string text() const { return value_.is_string() ? value_.get<std::string>() : value_.dump(); }
  const Json& value() const { return value_; }

 private:
  Json value_;
};

// A value or an error. Kept small on purpose: has_value(), value(), error().
// An error is always spelled `Error(...)`, so that a text meant as a value is
// never taken for an error or the other way round.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

namespace detail {
// The Result that a call of `F` becomes: a Result stays as it is, void becomes
// Status, any other value V becomes Result<V>.
template <class R>
struct as_result {
  using type = Result<R>;
};
template <>
struct as_result<void> {
  using type = Status;
};
template <class T>
struct as_result<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

template <class F, class... A>
using result_of_call_t = typename detail::as_result<std::invoke_result_t<F, A...>>::type;

// Calls `f` and wraps what it returns in its Result (see result_of_call_t).
template <class F, class... A>
result_of_call_t<F, A...> call_as_result(F&& f, A&&... a) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(f)(std::forward<A>(a)...);
    return {};
  } else {
    return std::forward<F>(f)(std::forward<A>(a)...);
  }
}

}  // namespace sonvale

// Propagate an error from an expression returning Result<...>.
#define SONVALE_TRY(expr)                        \
  do {                                           \
    auto&& sonvale_try_r_ = (expr);              \
    if (!sonvale_try_r_) return sonvale_try_r_.error(); \
  } while (0)
