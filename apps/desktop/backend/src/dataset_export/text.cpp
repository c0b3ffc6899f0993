#include "dataset_export/text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/detail/conversions/to_chars.hpp>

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

namespace {
// printf works from the exact binary value, so only true ties reach its round-half-even rule;
// to_chars with a precision is specified as that printf, only without parsing a format each call.
std::string fixed(double v, int digits, const char* format) {
  char buf[400];
  if (std::isfinite(v)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
  }
  int n = std::snprintf(buf, sizeof buf, format, v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}
}  // namespace

std::string fixed6(double v) { return fixed(v, 6, "%.6f"); }
std::string fixed0(double v) { return fixed(v, 0, "%.0f"); }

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

std::string json_value_to_vec(const sorted_json& v) { return dump_json(v); }

void append_json_string(std::string& out, std::string_view s) {
  // Plain ASCII needs no escape; anything else goes through the serialiser, which alone decides
  // how control bytes and invalid UTF-8 are written.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += dump_json(sorted_json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void append_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // the serialiser's own shortest round-trip digits, in its buffer size
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_json_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace tagloom::dataset_export
