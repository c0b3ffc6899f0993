/*
 * Parses text by letting nlohmann's parser send its events to a handler that checks nesting and
 * keys before passing them on to the DOM builder. A broken rule leaves the parse as an exception,
 * which the parsing function shared by the public readers turns into an error result. When
 * overflow is allowed, a scan first blanks the oversized numbers, and the handler puts infinities
 * back by counting numbers in the same order. The remaining functions check the depth of finished
 * values and write them out.
 */
#include "support/json_strict.hpp"

#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/json_read_options.hpp"

namespace tagloom {

// The line starts at 1, while the column is the count of bytes since the last newline: offset 3 in
// "a\nbc" gives {2, 1}. An offset past the end counts as the end.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// nlohmann's what() is "[json.exception.parse_error.101] parse error at line 1, column 2: msg";
// keep the reason and put the position after it.
std::string parse_error_text(const nlohmann::json::parse_error& e, std::string_view text) {
  std::string what = e.what();
  // Searching from "parse error" skips the bracketed id, and the first ": " after it ends the
  // position, so later colons stay in the reason.
  auto colon = what.find(": ", what.find("parse error"));
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  // The library counts bytes from 1: byte 2 becomes offset 1, shown as column 2.
  auto [line, col] = line_column(text, e.byte == 0 ? 0 : e.byte - 1);
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(col + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is one whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !is_digit(t[i])) return false;
  // A leading zero stands alone: "01" stops after the 0 and fails the length test at the end.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    if (++i >= t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  return i == t.size();
}

// For a valid JSON number that no double holds: whether it is too large (rather than too small).
bool magnitude_overflows(std::string_view t) {
  if (t.front() == '-') t.remove_prefix(1);
  auto e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  // the decimal exponent of the mantissa's first non-zero digit
  long long lead = 0;
  auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  if (whole != "0") {
    lead = static_cast<long long>(whole.size()) - 1;
  } else if (dot != std::string_view::npos) {
    auto frac = mantissa.substr(dot + 1);
    auto nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return false;  // zero
    // "0.005" has two zeros after the point, so its first non-zero digit has exponent -3.
    lead = -static_cast<long long>(nz) - 1;
  } else {
    return false;
  }
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Capped so that a very long exponent cannot overflow the integer.
    for (char c : digits) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  // The sign is enough, since the number is known to lie outside a double's range: "0.001e400"
  // gives -3 + 400 = 397, too large, and "12e-400" gives 1 - 400 = -399, too small.
  return lead + exp > 0;
}

// Overflowing numbers blanked to "0" (same length, so error positions stay) and, for each, its
// index among the text's numbers and the infinity it stands for.
struct Overflows {
  std::string text;
  std::vector<std::pair<size_t, double>> at;
};

Overflows find_overflows(std::string_view text) {
  Overflows out;
  size_t ordinal = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The escaped character is skipped, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    size_t j = i;
    while (j < text.size() && (is_digit(text[j]) || text[j] == '-' || text[j] == '+' || text[j] == '.' ||
                               text[j] == 'e' || text[j] == 'E'))
      ++j;
    std::string_view token = text.substr(i, j - i);
    if (is_json_number(token)) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      // from_chars reports the same error for too large and too small, so the magnitude decides.
      if (ec == std::errc::result_out_of_range && magnitude_overflows(token)) {
        if (out.text.empty()) out.text.assign(text);
        // In "[1,1e999]" the second token becomes "0" and four spaces, recorded as index 1 with
        // +infinity; spaces after a number are legal JSON.
        out.text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
        const double inf = std::numeric_limits<double>::infinity();
        out.at.emplace_back(ordinal, token.front() == '-' ? -inf : inf);
      }
      // Ordinary numbers count too, since the handler matches on this index.
      ++ordinal;
    }
    i = j - 1;
  }
  return out;
}

// The DOM builder with the strict checks on its events. Not nlohmann's callback parser: that one
// looks through the whole enclosing array after every object, so an array of objects parses in
// quadratic time.
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // With true, the DOM builder throws on a parse error, which parse_impl catches. The overflow
  // list is held by reference and must outlive the parse.
  StrictSax(J& result, const Overflows& overflows) : dom_(result, true), overflows_(overflows) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // Each number event must call overflowed() exactly once, or the count drifts from the scan.
  bool number_integer(number_integer_t v) { return overflowed() ? dom_.number_float(overflow_, "") : dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) {
    return overflowed() ? dom_.number_float(overflow_, "") : dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    return overflowed() ? dom_.number_float(overflow_, s) : dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    open();
    // One key set per open object, so nested and sibling objects may repeat a key.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!keys_.empty() && !keys_.back().insert(k).second) throw DuplicateKey{k};
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    open();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  void open() {
    // Checked before the container is built: level 256 passes, the next one throws.
    if (depth_ >= kMaxJsonDepth) throw TooDeep{};
    ++depth_;
  }
  // Whether this number was written in place of one too large for a double.
  bool overflowed() {
    if (next_ >= overflows_.at.size()) return false;
    bool hit = overflows_.at[next_].first == number_++;
    if (hit) overflow_ = overflows_.at[next_++].second;
    return hit;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  const Overflows& overflows_;
  std::vector<std::set<std::string>> keys_;
  size_t depth_ = 0, number_ = 0, next_ = 0;
  double overflow_ = 0;
};

template <class J>
Result<J> parse_impl(std::string_view text, JsonReadOptions options = {}) {
  Overflows overflows;
  if (options.overflow_to_infinity) {
    overflows = find_overflows(text);
    // The view now points into `overflows`, which lives until the function returns.
    if (!overflows.at.empty()) text = overflows.text;
  }
  // nlohmann skips a byte-order mark silently, so it is refused here.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(AppError::json("expected value at line 1 column 1"));
  J result;
  StrictSax<J> sax(result, overflows);
  try {
    // true refuses text after the value; false keeps comments an error.
    J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
    return result;
  } catch (const TooDeep&) {
    return fail(AppError::json(json_too_deep_text()));
  } catch (const DuplicateKey& d) {
    return fail(AppError::json("duplicate field `" + d.key + "`"));
  } catch (const nlohmann::json::parse_error& e) {
    return fail(AppError::json(parse_error_text(e, text)));
  } catch (const std::exception& e) {
    // Without the option, a number too large for a double ends here: nlohmann raises out_of_range
    // for it, not parse_error, so no position is added.
    return fail(AppError::json(e.what()));
  }
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) { return parse_impl<json>(text); }
Result<json> parse_json_strict(std::string_view text, JsonReadOptions options) {
  return parse_impl<json>(text, options);
}
Result<sorted_json> parse_sorted_json_strict(std::string_view text) { return parse_impl<sorted_json>(text); }

std::string json_too_deep_text() {
  return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

bool json_depth_within(const json& j, size_t max_depth) {
  // (value, its depth); containers are counted from 1
  std::vector<std::pair<const json*, size_t>> stack{{&j, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // With max_depth 1, "[[]]" fails when the inner array comes off the stack at depth 2; a scalar
    // passes at any limit.
    if (d > max_depth) return false;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, d + 1);
  }
  return true;
}

std::string dump_json(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}
std::string dump_json(const sorted_json& j, int indent) {
  return j.dump(indent, ' ', false, sorted_json::error_handler_t::replace);
}

}  // namespace tagloom
