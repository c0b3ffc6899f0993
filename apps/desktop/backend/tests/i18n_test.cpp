/*
 * Checks translation from two sides: how lookup, language choice and placeholder filling behave,
 * and whether the dictionaries, the key catalogue and the source code agree. The Chinese source
 * text is itself the lookup key. The chosen language is shared by the whole process, so a
 * `set_language` call affects later `translate` and `tr` calls on every thread, and tests that
 * change it directly hold a `LangGuard` to put "zh" back.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"

namespace i18n_test {

using namespace tagloom;

namespace {
const fs::path kBackend = fs::path(TAGLOOM_SOURCE_DIR) / "apps/desktop/backend";

// Repeats count but order does not, since a translation may move its placeholders: "{a} {b}"
// equals "{b} {a}", but not "{a} {b} {b}".
std::multiset<std::string> placeholders(const std::string& s) {
  std::multiset<std::string> out;
  static const std::regex re(R"(\{[A-Za-z_][A-Za-z0-9_]*\})");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

// One key per line, with blank lines skipped. A file that can't be opened gives an empty list,
// which the size check on the catalogue then catches.
std::vector<std::string> catalogue_keys() {
  std::ifstream in(kBackend / "i18n/keys.txt");
  std::vector<std::string> keys;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) keys.push_back(l);
  return keys;
}

// Works from the destructor, so the language is also restored when a failed ASSERT leaves the test
// early.
struct LangGuard {
  ~LangGuard() { i18n::set_language("zh"); }
};
}  // namespace

TEST(I18n, LanguageCodesAreExact) {
  struct Case {
    std::string in, code;
  };
  // Nothing is trimmed, case-folded or matched by prefix: "zh ", "ZH" and "zh-CN" all become "en".
  std::vector<Case> cases = {{"zh", "zh"},       {"zh-TW", "zh-TW"}, {"en", "en"}, {"ja", "ja"}, {"id", "id"},
                             {"zh-CN", "en"},    {"ZH", "en"},       {"", "en"},   {"zh-tw", "en"},
                             {"en-US", "en"},    {"zh ", "en"}};
  for (auto& c : cases) EXPECT_EQ(i18n::normalize_language(c.in), c.code) << c.in;
}

// The twelve codes select their own dictionary; any other text, even a close one, selects English.
TEST(I18n, SetLanguageTakesExactCodesOnly) {
  LangGuard g;
  const std::string key = "还没有打开项目";
  for (std::string code : {"zh", "zh-TW", "en", "ja", "ko", "es", "pt", "ru", "de", "fr", "vi", "id"}) {
    i18n::set_language(code);
    EXPECT_EQ(i18n::current_language(), code);
    // For "zh" the key is the text itself. A key missing from another dictionary gives an empty
    // string here, which the next check reports.
    std::string want = code == "zh" ? key : i18n::load_translations(code)[key];
    EXPECT_FALSE(want.empty()) << code;
    EXPECT_EQ(i18n::translate(key), want) << code;
    // Differing from English shows that the language's own entry answered and not the fallback.
    if (code != "zh" && code != "en") {
      EXPECT_NE(i18n::translate(key), i18n::load_translations("en")[key]) << code;
    }
  }
  for (std::string other : {"ja-JP", "pt-BR", ""}) {
    i18n::set_language(other);
    EXPECT_EQ(i18n::current_language(), "en") << other;
    EXPECT_EQ(i18n::translate(key), "No project is open") << other;
  }
}

// A failure of a command comes back in the language the window chose, through the program's own
// command handling.
TEST(I18n, FailureTextsArriveInTheChosenLanguage) {
  testkit::TempDir home;
  testkit::Harness h(home.path());
  const std::string key = "还没有打开项目";
  for (std::string code : {"ru", "ja", "de", "zh-TW", "zh", "pt-BR"}) {
    h.ok("set_language", {{"lang", code}});
    // "pt-BR" is not an exact code, so the expected text has to come from the English dictionary.
    auto dict = i18n::load_translations(i18n::normalize_language(code));
    std::string want = code == "zh" ? key : dict[key];
    EXPECT_EQ(h.error("list_labels"), want) << code;
  }
}

TEST(I18n, LookupFallsBackToEnglishThenSource) {
  LangGuard g;
  i18n::set_language("zh");
  EXPECT_EQ(i18n::translate("还没有打开项目"), "还没有打开项目");
  EXPECT_EQ(i18n::current_language(), "zh");
  i18n::set_language("en");
  EXPECT_EQ(i18n::translate("还没有打开项目"), "No project is open");
  EXPECT_EQ(i18n::translate("不在目录里的话"), "不在目录里的话");
  i18n::set_language("ja");  // a key the Japanese table lacks: English
  EXPECT_EQ(i18n::current_language(), "ja");
  EXPECT_EQ(i18n::translate("不在目录里的话"), "不在目录里的话");
  i18n::set_language("zh-TW");
  // Must be neither the English fallback nor the untranslated key, so the entry comes from the
  // zh-TW table.
  EXPECT_NE(i18n::translate("还没有打开项目"), "No project is open");
  EXPECT_NE(i18n::translate("还没有打开项目"), "还没有打开项目");
}

TEST(I18n, FillIsOnePass) {
  // Inserted values are not scanned again: `{a}` turns into "{b}" and stays so, although `b` has a
  // value.
  EXPECT_EQ(i18n::fill("{a} and {b}", {{"a", "{b}"}, {"b", "B"}}), "{b} and B");
  EXPECT_EQ(i18n::fill("{e}{e}", {{"e", "x"}}), "xx");
  EXPECT_EQ(i18n::fill("{unknown} {", {{"e", "x"}}), "{unknown} {");
  // `[[n:one|many]]` takes the first form when n is "1" and otherwise the second, so n=1 gives
  // "box" and m=2 gives "are". With no value for n the second form is used, and an unclosed `[[`
  // stays as written.
  EXPECT_EQ(i18n::fill("{n} [[n:box|boxes]], [[m:is|are]] {m}", {{"n", "1"}, {"m", "2"}}), "1 box, are 2");
  EXPECT_EQ(i18n::fill("[[n:one|many]] [[broken", {}), "many [[broken");
  {
    LangGuard g;
    i18n::set_language("en");
    // Counts of one read as one in the English table.
    EXPECT_EQ(i18n::tr("有 {groups} 组近似重复的图片（多出 {dup} 张）。重复图片分到验证集会让评估结果虚高，建议每组只留一张。",
                       {{"groups", "1"}, {"dup", "1"}})
                  .rfind("There is 1 group of near-duplicate images (1 extra).", 0),
              0u);
    EXPECT_EQ(i18n::tr("只有 {n} 张图，分不成 {k} 个包", {{"n", "1"}, {"k", "2"}}),
              "Only 1 image; it can't be split into 2 packages");
  }
  // The guard in the block above has already set the language back to "zh", so it is chosen again
  // here.
  LangGuard g;
  i18n::set_language("en");
  EXPECT_EQ(i18n::tr("图片不存在：{id}", {{"id", "17"}}).find("17") != std::string::npos, true);
}

TEST(I18n, SwitchingLanguageUnderLoadGivesWholeTexts) {
  LangGuard g;
  i18n::set_language("en");
  // Both expected texts are read before the threads start. From then on only these two languages
  // alternate, so a reader seeing anything else caught a broken or mixed state.
  std::string en = i18n::translate("还没有打开项目");
  i18n::set_language("zh-TW");
  std::string tw = i18n::translate("还没有打开项目");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto t = i18n::translate("还没有打开项目");
        if (t != en && t != tw) ++bad;
      }
    });
  for (int i = 0; i < 200; ++i) i18n::set_language(i % 2 ? "en" : "zh-TW");
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// Every dictionary holds exactly the catalogue's keys, with the same placeholders and no empty text.
TEST(I18n, DictionariesMatchTheCatalogue) {
  auto keys = catalogue_keys();
  // Areas add texts as they land; none of the first catalogue's may go missing.
  ASSERT_GE(keys.size(), 444u);
  std::set<std::string> key_set(keys.begin(), keys.end());
  ASSERT_EQ(key_set.size(), keys.size()) << "duplicate catalogue keys";
  for (auto code : i18n::dictionary_codes()) {
    auto text = read_file(kBackend / "i18n" / (std::string(code) + ".json"));
    ASSERT_TRUE(text) << code;
    auto dict = parse_json_strict(*text);
    ASSERT_TRUE(dict) << code << ": " << dict.error().cause;
    // Compares the dictionary built into the program as well as the JSON file, so a binary holding
    // an older table shows up by its count.
    EXPECT_EQ(i18n::load_translations(code).size(), keys.size()) << code << " as embedded";
    // Collects the keys found, so the loop at the end can report missing ones while this loop
    // reports surplus ones.
    std::set<std::string> seen;
    for (auto& [k, v] : dict->items()) {
      seen.insert(k);
      EXPECT_TRUE(key_set.count(k)) << code << " has a key outside the catalogue: " << k;
      ASSERT_TRUE(v.is_string()) << code << ": " << k;
      auto s = v.get<std::string>();
      EXPECT_FALSE(s.empty()) << code << ": " << k;
      EXPECT_EQ(placeholders(s), placeholders(k)) << code << ": " << k << " -> " << s;
    }
    for (auto& k : keys) EXPECT_TRUE(seen.count(k)) << code << " lacks " << k;
  }
}

namespace {
// Han ideographs (the unified blocks and compatibility ideographs) in a UTF-8 text.
std::string han_in(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the length of the sequence: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte, and each following byte adds six. For 澄 (E6 BE 84):
    // 6, then 0x1BE, then 0x6F84.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    // The bound on `i + k` stops a sequence cut off at the end from being read past the string.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    if ((cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF))
      out += s.substr(i, n);
    i += n;
  }
  return out;
}
}  // namespace

// What the text of each language may hold: no Chinese outside zh-TW and ja (but the brand 澄眺),
// a value equal to its key only there, and count forms only where the back end picks them right.
TEST(I18n, DictionariesKeepTheWritingRules) {
  static const std::regex plural(R"(\[\[([^\]]*)\]\])");
  // Splits "n:box|boxes" into the name n and its two forms; exactly one bar is allowed.
  static const std::regex form(R"(^([^:|]+):([^|]*)\|([^|]*)$)");
  for (auto code : i18n::dictionary_codes()) {
    const bool chinese_script = code == "zh-TW" || code == "ja";
    const bool counts = code == "en" || code == "de";
    for (auto& [k, v] : i18n::load_translations(code)) {
      if (!chinese_script) {
        EXPECT_NE(v, k) << code << ": untranslated " << k;
        std::string rest = v;
        // Removes each occurrence of the brand first, so that any Han character still left is
        // untranslated text.
        for (size_t at; (at = rest.find("澄眺")) != std::string::npos;) rest.erase(at, std::string("澄眺").size());
        EXPECT_EQ(han_in(rest), "") << code << ": " << k << " -> " << v;
      }
      for (auto it = std::sregex_iterator(v.begin(), v.end(), plural); it != std::sregex_iterator(); ++it) {
        std::smatch m;
        std::string inner = (*it)[1].str();
        EXPECT_TRUE(counts) << code << " cannot have count forms: " << k << " -> " << v;
        // The name that selects the form must also appear as a placeholder in the same text:
        // `[[n:box|boxes]]` needs `{n}` beside it.
        EXPECT_TRUE(std::regex_match(inner, m, form) && placeholders(v).count("{" + m[1].str() + "}"))
            << code << ": " << (*it)[0].str() << " in " << k;
      }
    }
  }
  // Checks the helper itself: Latin letters, spaces and the middle dot are dropped, and the brand
  // is kept because `han_in` makes no exception for it.
  EXPECT_EQ(han_in("Vistary 澄眺 · 標註 a"), "澄眺標註");
}

// A text the code translates must be a catalogue key, or it would never be translated.
TEST(I18n, TranslatedLiteralsInTheSourceAreInTheCatalogue) {
  auto keys = catalogue_keys();
  std::set<std::string> key_set(keys.begin(), keys.end());
  // Matches calls whose first argument is a string literal. The `\b` keeps names that merely end
  // in "tr" out, and escapes are captured as they are spelled in the source.
  static const std::regex call(R"((?:\btranslate|\btr)\(\s*\"((?:[^\"\\]|\\.)*)\")");
  std::vector<std::string> missing;
  for (auto& entry : fs::recursive_directory_iterator(kBackend / "src")) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    auto text = read_file(entry.path()).value();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      std::string lit = (*it)[1].str();
      if (!key_set.count(lit)) missing.push_back(entry.path().filename().string() + ": " + lit);
    }
  }
  // The lambda runs only on failure and lists the missing texts with their file names, one per
  // line.
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string s;
    for (auto& m : missing) s += m + "\n";
    return s;
  }();
}

}  // namespace i18n_test
