/*
 * Turns source texts into the current language and puts named values into them. set_language
 * builds the dictionaries and swaps them in under an exclusive lock; translate looks a text up
 * under a shared lock, first in the chosen language, then in English, and otherwise returns the
 * source itself. Filling uses none of that shared state, and tr chains the two steps. Before the
 * first set_language call, texts come back untranslated.
 */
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
std::string_view dict_ja();
std::string_view dict_ko();
std::string_view dict_es();
std::string_view dict_pt();
std::string_view dict_ru();
std::string_view dict_de();
std::string_view dict_fr();
std::string_view dict_vi();
std::string_view dict_id();
}  // namespace embedded

namespace {

// `lang`, `primary` and `fallback` change together under `mu`, so a reader never pairs one
// language's code with another's dictionary. An empty `lang` counts as "zh".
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

// "zh" is accepted here but has no entry in kDictionaries, since the source texts already are that
// language.
constexpr std::array<std::string_view, 11> kTwoLetter = {"zh", "en", "ja", "ko", "es", "pt",
                                                         "ru", "de", "fr", "vi", "id"};

struct Embedded {
  std::string_view code;
  std::string_view (*text)();
};
constexpr Embedded kDictionaries[] = {
    {"en", embedded::dict_en}, {"zh-TW", embedded::dict_zh_TW}, {"ja", embedded::dict_ja},
    {"ko", embedded::dict_ko}, {"es", embedded::dict_es},       {"pt", embedded::dict_pt},
    {"ru", embedded::dict_ru}, {"de", embedded::dict_de},       {"fr", embedded::dict_fr},
    {"vi", embedded::dict_vi}, {"id", embedded::dict_id}};

std::string_view embedded_text(std::string_view code) {
  for (auto& d : kDictionaries)
    if (d.code == code) return d.text();
  // A code without a dictionary, "zh" among them, reads as an empty JSON object and so gives an
  // empty Dictionary, not an error.
  return "{}";
}

}  // namespace

const std::initializer_list<std::string_view>& dictionary_codes() {
  // An initializer_list does not own its elements, but their array lives as long as the list it
  // initializes; `static` therefore keeps both valid for callers.
  static const std::initializer_list<std::string_view> codes = {"en", "zh-TW", "ja", "ko", "es", "pt",
                                                                "ru", "de", "fr", "vi", "id"};
  return codes;
}

// The match is exact and case-sensitive: "zh" stays "zh", while "zh-CN" and "EN" both become "en".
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
    // One value that is not a string discards the entire dictionary, including entries already
    // read.
    if (!v.is_string()) return {};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

void set_language(std::string_view requested) {
  std::string code = normalize_language(requested);
  // Parsing happens before the lock is taken, so translate calls wait only for the moves below.
  // English gets no fallback, as it would be the same dictionary twice.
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
// Both fill overloads share this pass over string or string_view pairs. With n = "1", "{n}
// [[n:box|boxes]]" becomes "1 box"; with n = "3" it becomes "3 boxes".
template <class Values>
std::string fill_from(std::string_view text, const Values& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // "[[n:box|boxes]]": the first form when the value n is "1", else (and without n) the second.
    if (text.compare(i, 2, "[[") == 0) {
      // A failed find gives npos, the largest size_t, so the ordering test below also rejects a
      // missing colon or bar; only `end` needs its own check. A malformed group falls through and
      // is copied as it stands.
      auto colon = text.find(':', i + 2), bar = text.find('|', i + 2), end = text.find("]]", i + 2);
      if (colon < bar && bar < end && end != std::string_view::npos) {
        auto name = text.substr(i + 2, colon - i - 2);
        bool one = false;
        for (auto& [k, v] : values)
          if (k == name) one = v == "1";
        out.append(one ? text.substr(colon + 1, bar - colon - 1) : text.substr(bar + 1, end - bar - 1));
        i = end + 2;
        continue;
      }
    }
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
        // With an unknown name the brace is copied like any other character, so the placeholder
        // stays visible in the result.
        if (done) continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}
}  // namespace

std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  return fill_from(text, values);
}

std::string fill(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
  return fill_from(text, values);
}

std::string tr(std::string_view source,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // Filling comes after translating, so a dictionary entry must keep the source's placeholder
  // names but may reorder them.
  return fill(translate(source), values);
}

}  // namespace tagloom::i18n
