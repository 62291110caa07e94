// Reading values that come from the page. Errors read like a JSON reader's
// description of the mismatch ("invalid type: string \"48000\", expected
// u32"), so that the page and the logs get one familiar form.
//
// Records specialise `Decode<T>` and read their members with `field` and
// `opt_field`: a missing optional member and a null one are both absent,
// unknown keys are ignored, a missing required member is "missing field `x`".
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace sonvale {

class DecodeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map": how a JSON value is named in mismatch texts.
std::string describe_json(const Json& v);
[[noreturn]] void throw_invalid_type(const Json& v, std::string_view expected);

template <class T, class = void>
struct Decode;  // specialise for records

template <class T>
T decode(const Json& v) {
  return Decode<T>::from(v);
}

template <>
struct Decode<std::string> {
  static std::string from(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static bool from(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct Decode<Json> {
  static Json from(const Json& v) { return v; }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else return "integer";
}

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T from(const Json& v) {
    const std::string expected(int_name<T>());
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          throw DecodeError("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          throw DecodeError("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
      }
      return static_cast<T>(i);
    }
    throw_invalid_type(v, expected);
  }
};

template <class T>
struct Decode<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T from(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64");
    return static_cast<T>(v.get<double>());
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> from(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Decode<T>::from(v);
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static std::vector<T> from(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decode<T>::from(e));
    return out;
  }
};

// Members of a record.
template <class T>
T field(const Json& obj, const char* key) {
  if (!obj.is_object()) throw_invalid_type(obj, "a map");
  auto it = obj.find(key);
  if (it == obj.end() || (it->is_null() && !std::is_same_v<T, Json>))
    throw DecodeError(std::string("missing field `") + key + "`");
  return Decode<T>::from(*it);
}

template <class T>
std::optional<T> opt_field(const Json& obj, const char* key) {
  if (!obj.is_object()) throw_invalid_type(obj, "a map");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return Decode<T>::from(*it);
}

}  // namespace sonvale
