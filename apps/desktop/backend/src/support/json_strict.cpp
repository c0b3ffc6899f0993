#include "support/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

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

template <class J>
Result<J> parse_impl(std::string_view text) {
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
