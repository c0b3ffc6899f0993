#pragma once
#include <string>
#include <string_view>

namespace tagloom {
// Removes leading and trailing Unicode White_Space.
std::string_view trim_unicode(std::string_view s);
// Number of code points; invalid UTF-8 bytes count one each.
size_t char_count(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces invalid sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);
// ASCII lower-casing, leaving every other byte alone.
std::string ascii_lower(std::string_view s);
}  // namespace tagloom
