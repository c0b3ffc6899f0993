/*
 * Parses the small text pieces of annotation files: numbers, lines, words and quoted names. The
 * functions keep no shared state and can be called in any order. The two splitting functions
 * return views into their input, which must outlive the result, while unquote_name returns its own
 * string. White space means the Unicode set, but digits are ASCII only and do not depend on the
 * locale.
 */
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "dataset_import/readers.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

namespace {
bool is_white_space(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Checks the whole grammar by hand before from_chars converts, because from_chars takes no leading
// "+" and would stop quietly at trailing text. "5." and ".5" pass; ".", " 1" and "0x10" do not.
// The sign is taken off first and put back at the end.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string word = ascii_lower(body);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit before the exponent
  size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are refused here; from_chars alone would read the 1 and leave the rest.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // A well-formed number that double cannot hold is not an error: too large becomes infinity, too
  // small becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone: the decimal magnitude tells overflow from underflow
    auto e = body.find_first_of("eE");
    std::string_view mant = body.substr(0, e);
    long long exp10 = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = body.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing the integer; at a thousand million the
      // direction is already decided.
      for (char c : ex) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1'000'000'000);
      if (neg) exp10 = -exp10;
    }
    auto dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    auto nz = ip.find_first_not_of('0');
    // Place of the first non-zero digit relative to the decimal point: "123" gives 3, "0.001"
    // gives -2. Added to the exponent, a sum above 0 means the value is at least 1, so "123e400"
    // (403) overflowed and "0.001e-400" (-402) underflowed.
    long long magnitude;
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long long>(ip.size() - nz);
    } else {
      std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
      auto fnz = fp.find_first_not_of('0');
      // A mantissa of zeros gets the negative of the exponent cap, so the sum cannot rise above 0
      // and the result stays zero.
      magnitude = fnz == std::string_view::npos ? -1'000'000'000 : -static_cast<long long>(fnz);
    }
    v = magnitude + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Empty lines in the middle are kept, so positions match line numbers. "a\r\nb\r" gives "a" and
// "b\r", since a "\r" is dropped only before a "\n"; empty text gives no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t end = j == std::string_view::npos ? text.size() : j;
    std::string_view line = text.substr(i, end - i);
    if (j != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  // `start` is the beginning of the open piece, or npos between pieces.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that is not valid UTF-8 counts as one non-space character, so the loop moves on and
    // the byte stays in its piece.
    size_t len = n <= 0 ? 1 : static_cast<size_t>(n);
    bool ws = n > 0 && is_white_space(cp);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string unquote_name(std::string_view s) {
  std::string_view t = trim_unicode(s);
  // Single-quoted text is YAML's: a quote inside is written twice, which is how names are exported.
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    std::string_view in = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < in.size(); ++i) {
      out += in[i];
      // Skips the second quote of a pair: 'it''s' becomes it's. A single inner quote is kept.
      if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
    }
    return out;
  }
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace tagloom::dataset_import
