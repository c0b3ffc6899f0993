#pragma once
// Text rules shared by the dataset layouts.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json_strict.hpp"

namespace tagloom::dataset_export {

// Lower case by the Unicode simple case mapping; invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view s);
// Fixed-point with six decimals / with none; exact halves go to the even neighbour.
std::string fixed6(double v);
std::string fixed0(double v);
// The name up to its last "."; a name without one, or whose only dot leads, is its own stem.
std::string file_stem(std::string_view name);
std::string replace_char(std::string_view text, char c, std::string_view replacement);
// Compact, keys in ascending byte order, whole floats with ".0", non-finite numbers as null.
std::string json_value_to_vec(const sorted_json& v);

// One value appended as json_value_to_vec writes it inside any document, so large files can be
// written as text without building the tree first.
void append_json_string(std::string& out, std::string_view s);
void append_json_float(std::string& out, double v);
void append_json_int(std::string& out, int64_t v);

}  // namespace tagloom::dataset_export
