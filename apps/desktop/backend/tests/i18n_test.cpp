#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "i18n/translate.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"

using namespace tagloom;

namespace {
const fs::path kBackend = fs::path(TAGLOOM_SOURCE_DIR) / "apps/desktop/backend";

std::multiset<std::string> placeholders(const std::string& s) {
  std::multiset<std::string> out;
  static const std::regex re(R"(\{[A-Za-z_][A-Za-z0-9_]*\})");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

std::vector<std::string> catalogue_keys() {
  std::ifstream in(kBackend / "i18n/keys.txt");
  std::vector<std::string> keys;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) keys.push_back(l);
  return keys;
}

struct LangGuard {
  ~LangGuard() { i18n::set_language("zh"); }
};
}  // namespace

TEST(I18n, LanguageCodesAreExact) {
  struct Case {
    std::string in, code;
  };
  std::vector<Case> cases = {{"zh", "zh"},       {"zh-TW", "zh-TW"}, {"en", "en"}, {"ja", "ja"}, {"id", "id"},
                             {"zh-CN", "en"},    {"ZH", "en"},       {"", "en"},   {"zh-tw", "en"},
                             {"en-US", "en"},    {"zh ", "en"}};
  for (auto& c : cases) EXPECT_EQ(i18n::normalize_language(c.in), c.code) << c.in;
}

TEST(I18n, LookupFallsBackToEnglishThenSource) {
  LangGuard g;
  i18n::set_language("zh");
  EXPECT_EQ(i18n::translate("还没有打开项目"), "还没有打开项目");
  EXPECT_EQ(i18n::current_language(), "zh");
  i18n::set_language("en");
  EXPECT_EQ(i18n::translate("还没有打开项目"), "No project is open");
  EXPECT_EQ(i18n::translate("不在目录里的话"), "不在目录里的话");
  i18n::set_language("ja");  // no Japanese table yet: English fallback
  EXPECT_EQ(i18n::current_language(), "ja");
  EXPECT_EQ(i18n::translate("还没有打开项目"), "No project is open");
  i18n::set_language("zh-TW");
  EXPECT_NE(i18n::translate("还没有打开项目"), "No project is open");
  EXPECT_NE(i18n::translate("还没有打开项目"), "还没有打开项目");
}

TEST(I18n, FillIsOnePass) {
  EXPECT_EQ(i18n::fill("{a} and {b}", {{"a", "{b}"}, {"b", "B"}}), "{b} and B");
  EXPECT_EQ(i18n::fill("{e}{e}", {{"e", "x"}}), "xx");
  EXPECT_EQ(i18n::fill("{unknown} {", {{"e", "x"}}), "{unknown} {");
  LangGuard g;
  i18n::set_language("en");
  EXPECT_EQ(i18n::tr("图片不存在：{id}", {{"id", "17"}}).find("17") != std::string::npos, true);
}

// A count's noun takes its singular form only when the count is 1.
TEST(I18n, PluralForms) {
  struct Case {
    std::string text, n, want;
  };
  const std::vector<Case> cases = {
      {"{n} [[n:box|boxes]]", "1", "1 box"},
      {"{n} [[n:box|boxes]]", "0", "0 boxes"},
      {"{n} [[n:box|boxes]]", "11", "11 boxes"},
      {"[[n:is|are]] {n} [[n:box has|boxes have]]", "1", "is 1 box has"},
      {"[[m:one|many]]", "1", "many"},              // a count not given
      {"[[n:one]] [[n", "1", "[[n:one]] [[n"},      // not a plural form
      {"[[n:a|b]]{n}", "[[n:x|y]]", "b[[n:x|y]]"},  // values are never searched
  };
  for (auto& c : cases) EXPECT_EQ(i18n::fill(c.text, {{"n", c.n}}), c.want) << c.text << " n=" << c.n;

  LangGuard g;
  i18n::set_language("en");
  EXPECT_EQ(i18n::tr("分配 {total} 张", {{"total", "1"}}), "Assigned 1 image");
  EXPECT_EQ(i18n::tr("分配 {total} 张", {{"total", "2"}}), "Assigned 2 images");
  EXPECT_EQ(i18n::tr("只有 {n} 张图，分不成 {k} 个包", {{"n", "1"}, {"k", "3"}}),
            "Only 1 image; it can't be split into 3 packages");
}

TEST(I18n, SwitchingLanguageUnderLoadGivesWholeTexts) {
  LangGuard g;
  i18n::set_language("en");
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
    EXPECT_EQ(i18n::load_translations(code).size(), keys.size()) << code << " as embedded";
    std::set<std::string> seen;
    for (auto& [k, v] : dict->items()) {
      seen.insert(k);
      EXPECT_TRUE(key_set.count(k)) << code << " has a key outside the catalogue: " << k;
      ASSERT_TRUE(v.is_string()) << code << ": " << k;
      auto s = v.get<std::string>();
      EXPECT_FALSE(s.empty()) << code << ": " << k;
      EXPECT_EQ(placeholders(s), placeholders(k)) << code << ": " << k << " -> " << s;
      static const std::regex plural(R"(\[\[([^:\]]+):[^|\]]*\|[^\]]*\]\])");
      for (auto it = std::sregex_iterator(s.begin(), s.end(), plural); it != std::sregex_iterator(); ++it)
        EXPECT_TRUE(placeholders(k).count("{" + (*it)[1].str() + "}")) << code << ": plural of an unknown count in " << s;
    }
    for (auto& k : keys) EXPECT_TRUE(seen.count(k)) << code << " lacks " << k;
  }
}

// A text the code translates must be a catalogue key, or it would never be translated.
TEST(I18n, TranslatedLiteralsInTheSourceAreInTheCatalogue) {
  auto keys = catalogue_keys();
  std::set<std::string> key_set(keys.begin(), keys.end());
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
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string s;
    for (auto& m : missing) s += m + "\n";
    return s;
  }();
}
