/*
 * Names a JSON value by its type for mismatch errors, and throws that name together with the
 * expected type as a DecodeError.
 */
#include "core/decode.h"

namespace sonvale {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::null: return "null";
    // Arrays and objects are named by kind alone, so a large value does not end up in the message.
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void throw_invalid_type(const Json& v, std::string_view expected) {
  throw DecodeError("invalid type: " + describe_json(v) + ", expected " + std::string(expected));
}

}  // namespace sonvale
