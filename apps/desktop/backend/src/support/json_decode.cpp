/*
 * Builds the error text for a JSON value of the wrong type: the found value is described by its
 * stored type, then set beside what was wanted.
 */
#include "support/json_decode.hpp"

namespace tagloom::support {

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Going through dump_json quotes and escapes the string and replaces invalid UTF-8, so bad
    // input can still be shown in an error.
    case json::value_t::string: return "string " + dump_json(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_found(v) + ", expected " + std::string(expected);
}

}  // namespace tagloom::support
