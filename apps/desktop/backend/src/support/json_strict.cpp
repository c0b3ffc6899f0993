#include "support/json_strict.hpp"

#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/json_read_options.hpp"

namespace tagloom {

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
  auto colon = what.find(": ", what.find("parse error"));
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  auto [line, col] = line_column(text, e.byte == 0 ? 0 : e.byte - 1);
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(col + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is one whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !is_digit(t[i])) return false;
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
    lead = -static_cast<long long>(nz) - 1;
  } else {
    return false;
  }
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    for (char c : digits) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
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
      if (ec == std::errc::result_out_of_range && magnitude_overflows(token)) {
        if (out.text.empty()) out.text.assign(text);
        out.text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
        const double inf = std::numeric_limits<double>::infinity();
        out.at.emplace_back(ordinal, token.front() == '-' ? -inf : inf);
      }
      ++ordinal;
    }
    i = j - 1;
  }
  return out;
}

template <class J>
Result<J> parse_impl(std::string_view text, JsonReadOptions options = {}) {
  Overflows overflows;
  if (options.overflow_to_infinity) {
    overflows = find_overflows(text);
    if (!overflows.at.empty()) text = overflows.text;
  }
  size_t number = 0, next_overflow = 0;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(AppError::json("expected value at line 1 column 1"));
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    if ((ev == E::object_start || ev == E::array_start) && static_cast<size_t>(depth) >= kMaxJsonDepth) throw TooDeep{};
    if (ev == E::object_start) {
      keys.emplace_back();
    } else if (ev == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == E::key) {
      auto k = parsed.template get<std::string>();
      if (!keys.empty() && !keys.back().insert(k).second) throw DuplicateKey{k};
    } else if (ev == E::value && parsed.is_number() && next_overflow < overflows.at.size()) {
      if (overflows.at[next_overflow].first == number) parsed = overflows.at[next_overflow++].second;
      ++number;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb, true, false);
  } catch (const TooDeep&) {
    return fail(AppError::json(json_too_deep_text()));
  } catch (const DuplicateKey& d) {
    return fail(AppError::json("duplicate field `" + d.key + "`"));
  } catch (const nlohmann::json::parse_error& e) {
    return fail(AppError::json(parse_error_text(e, text)));
  } catch (const std::exception& e) {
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
