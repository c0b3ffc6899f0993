/*
 * Walks UTF-8 text one code point at a time through next_cp, which trimming, counting, validating
 * and sanitizing share. An undecodable byte is stepped over singly, so these loops move forward
 * and end on any input.
 */
#include "support/unicode.hpp"

#include <utf8proc.h>

namespace tagloom {

namespace {
bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point at s[i]; returns its length (1 for an invalid byte, cp = -1).
size_t next_cp(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  // The remaining length is passed so that a sequence cut off at the end of the view is reported
  // as an error, not read past it.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t cp;
    size_t n = next_cp(s, start, cp);
    if (!is_white_space(cp)) break;
    start += n;
  }
  // `end` moves only after a non-space, so inner spaces stay and trailing ones fall off: for "a b
  // " it goes 1, 1, 3, 3. Text of white space alone leaves `end` at `start`, which gives an empty
  // view.
  size_t end = start, i = start;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    size_t n = next_cp(s, i, cp);
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    i += next_cp(s, i, cp);
    ++count;
  }
  return count;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    i += next_cp(s, i, cp);
    if (cp < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    size_t n = next_cp(s, i, cp);
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so none of them falls in this
  // range.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tagloom
