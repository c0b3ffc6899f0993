#include "dataset_export/text.hpp"

#include <utf8proc.h>

#include <cstdio>

namespace tagloom::dataset_export {

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    } else {
      cp = utf8proc_tolower(cp);
    }
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += static_cast<size_t>(n);
  }
  return out;
}

// printf works from the exact binary value, so only true ties reach its round-half-even rule.
std::string fixed6(double v) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string fixed0(double v) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string file_stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string replace_char(std::string_view text, char c, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c)
      out += replacement;
    else
      out += ch;
  }
  return out;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string json_value_to_vec(const sorted_json& v) { return dump_json(v); }

}  // namespace tagloom::dataset_export
