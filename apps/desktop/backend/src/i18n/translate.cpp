#include "i18n/translate.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "support/json_strict.hpp"

namespace tagloom::i18n {

namespace embedded {
std::string_view dict_en();
std::string_view dict_zh_TW();
}  // namespace embedded

namespace {

struct Translations {
  std::shared_mutex mu;
  std::optional<std::string> lang;
  Dictionary primary;
  Dictionary fallback;
};

Translations& state() {
  static Translations t;
  return t;
}

constexpr std::array<std::string_view, 11> kTwoLetter = {"zh", "en", "ja", "ko", "es", "pt",
                                                         "ru", "de", "fr", "vi", "id"};

std::string_view embedded_text(std::string_view code) {
  if (code == "en") return embedded::dict_en();
  if (code == "zh-TW") return embedded::dict_zh_TW();
  return "{}";
}

}  // namespace

const std::initializer_list<std::string_view>& dictionary_codes() {
  static const std::initializer_list<std::string_view> codes = {"en", "zh-TW"};
  return codes;
}

std::string normalize_language(std::string_view code) {
  if (code == "zh-TW") return "zh-TW";
  for (auto c : kTwoLetter)
    if (code == c) return std::string(c);
  return "en";
}

Dictionary load_translations(std::string_view code) {
  Dictionary out;
  auto parsed = parse_json_strict(embedded_text(code));
  if (!parsed || !parsed->is_object()) return out;
  for (auto& [k, v] : parsed->items()) {
    if (!v.is_string()) return {};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

void set_language(std::string_view requested) {
  std::string code = normalize_language(requested);
  Dictionary primary = code == "zh" ? Dictionary{} : load_translations(code);
  Dictionary fallback = (code == "zh" || code == "en") ? Dictionary{} : load_translations("en");
  auto& t = state();
  std::unique_lock lock(t.mu);
  t.lang = std::move(code);
  t.primary = std::move(primary);
  t.fallback = std::move(fallback);
}

std::string translate(std::string_view source) {
  auto& t = state();
  std::shared_lock lock(t.mu);
  if (!t.lang || *t.lang == "zh") return std::string(source);
  std::string key(source);
  if (auto it = t.primary.find(key); it != t.primary.end()) return it->second;
  if (auto it = t.fallback.find(key); it != t.fallback.end()) return it->second;
  return key;
}

std::string current_language() {
  auto& t = state();
  std::shared_lock lock(t.mu);
  return t.lang.value_or("zh");
}

namespace {
// "[[n:box|boxes]]" at `at`: the first form when the value named n is "1", else the second (also
// when n is not given). False when no such form starts there.
bool pick_plural(std::string_view text, size_t& at,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values, std::string& out) {
  if (text.substr(at, 2) != "[[") return false;
  auto end = text.find("]]", at + 2);
  if (end == std::string_view::npos) return false;
  std::string_view body = text.substr(at + 2, end - at - 2);
  auto colon = body.find(':');
  auto bar = body.find('|');
  if (colon == std::string_view::npos || bar == std::string_view::npos || bar < colon) return false;
  std::string_view name = body.substr(0, colon);
  bool one = false;
  for (auto& [k, v] : values)
    if (k == name) one = v == "1";
  out.append(one ? body.substr(colon + 1, bar - colon - 1) : body.substr(bar + 1));
  at = end + 2;
  return true;
}
}  // namespace

std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[' && pick_plural(text, i, values, out)) continue;
    if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto name = text.substr(i + 1, close - i - 1);
        bool done = false;
        for (auto& [k, v] : values) {
          if (k == name) {
            out.append(v);
            i = close + 1;
            done = true;
            break;
          }
        }
        if (done) continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string tr(std::string_view source,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  return fill(translate(source), values);
}

}  // namespace tagloom::i18n
