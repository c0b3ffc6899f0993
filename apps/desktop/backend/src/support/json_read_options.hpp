#pragma once
// Reading options of the strict JSON reader, for the few readers that need them.
#include "support/json_strict.hpp"

namespace tagloom {

struct JsonReadOptions {
  // A number too large for a double is read as an infinity of its sign instead of failing the
  // whole text, for readers that must see every message of a stream (the caller checks finiteness).
  // Error positions stay; an error's "last read" text shows such a number as "0".
  bool overflow_to_infinity = false;
};

Result<json> parse_json_strict(std::string_view text, JsonReadOptions options);

}  // namespace tagloom
