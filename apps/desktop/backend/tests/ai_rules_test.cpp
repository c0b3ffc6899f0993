/*
 * Checks how per-class recognition rules are read, stored, loaded and turned into a request body.
 * The store tests build a real project in a temporary folder, write through store_rules and
 * compare what load_rules gives back, so trimming, cutting and name matching are seen as they land
 * in the database. The other tests call pure functions on tables of cases, where an empty expected
 * error stands for success. Lengths are counted in characters rather than bytes, which is why
 * Chinese text appears beside ASCII.
 */
#include <gtest/gtest.h>

#include "ai/payload.hpp"
#include "ai/rules.hpp"
#include "annotations/labels.hpp"
#include "harness_client.hpp"
#include "images/project_dir.hpp"
#include "lib/project_settings.hpp"

namespace ai_rules_test {

using namespace tagloom;
using ai::ClassRule;
namespace fs = std::filesystem;

namespace {

// Throws on failure because a gtest ASSERT can't be used in a function that returns a value; the
// exception fails the calling test with the cause.
std::shared_ptr<state::Project> make_project(const fs::path& parent) {
  auto p = images::create_project_dir(parent, "p", "detect");
  if (!p) throw std::runtime_error(p.error().cause);
  return *p;
}

// n counts copies of s, not bytes: repeat("规", 600) is 600 characters but 1800 bytes in UTF-8.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The ClassRule reader as the save command and the chat proposal use it.
TEST(AiRules, ClassRuleReaderAcceptsAndRefuses) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  // An unknown key and a negative id are accepted, while null is refused even for the optional
  // description: leaving a key out and setting it to null are different things here.
  const Case cases[] = {
      {R"({"name":"cat","color":"#fff","count":3})", ""},
      {R"({"name":"cat","id":-4,"prompt":"p","description":"d"})", ""},
      {R"({"name":"cat","id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"cat","id":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"id":1})", "missing field `name`"},
      {R"({"name":"cat","description":null})", "invalid type: null, expected a string"},
      {R"("cat")", "invalid type: string \"cat\", expected struct ClassRule"},
  };
  for (const auto& c : cases) {
    auto r = ai::read_class_rule(json::parse(c.json));
    if (*c.error == '\0')
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.json;
  }
  // The reader leaves the name untrimmed, drops the unknown color key and fills absent fields with
  // id 0 and empty text.
  auto extra = ai::read_class_rule(json::parse(R"({"name":" cat ","color":"#fff"})")).value();
  EXPECT_EQ(dump_json(ai::class_rule_json(extra)), R"({"id":0,"name":" cat ","prompt":"","description":""})");
}

TEST(AiRules, StoreTrimsCutsAndMatchesByExactName) {
  testkit::TempDir dir;
  auto p = make_project(dir.path());
  auto cat = annotations::insert_label(*p, "cat", "#ff0000").value();
  auto dog = annotations::insert_label(*p, "dog", "#00ff00").value();
  ASSERT_TRUE(annotations::set_label_description(*p, dog.id, "kept"));

  // 1200 characters between ideographic spaces: the first 1000 after trimming.
  std::string long_text = "\u3000 " + repeat("规", 600) + repeat("x", 600) + " \u3000";
  // Spaces at the front show that trimming comes before the cut: cutting first would leave 498
  // letters instead of 500.
  std::string long_desc = "  " + repeat("d", 600);
  std::vector<ClassRule> classes = {
      {0, "Cat", "", "wrong case"},
      {0, " cat", "", "leading space"},
      {77, "cat", "other prompt", "A"},
      {0, "cat", "", "B"},
      {0, "bird", "", "no such label"},
  };
  // "Cat" and " cat" match no label, since names are compared by exact bytes, so only the two
  // "cat" entries take effect.
  ASSERT_TRUE(ai::store_rules(*p, long_text, classes));
  auto rules = ai::load_rules(*p).value();
  EXPECT_EQ(rules.instructions, repeat("规", 600) + repeat("x", 400));
  ASSERT_EQ(rules.classes.size(), 2u);
  EXPECT_EQ(rules.classes[0].description, "B");  // the later of two classes of one name wins
  EXPECT_EQ(rules.classes[0].id, cat.id);        // neither id nor prompt is taken from a class
  EXPECT_EQ(rules.classes[0].prompt, cat.prompt);
  // No class in the call was named "dog", so that label keeps its earlier description.
  EXPECT_EQ(rules.classes[1].description, "kept");
  EXPECT_EQ(annotations::read_labels(*p).value().size(), 2u);  // no label was made for "bird"

  // Null instructions leave them; spaces clear them; a missing description clears it; 600 → 500.
  ASSERT_TRUE(ai::store_rules(*p, std::nullopt, {{0, "dog", "", long_desc}, {0, "cat", "", ""}}));
  // Loaded classes follow label order, not the order of the call: cat is still first although dog
  // was passed first.
  rules = ai::load_rules(*p).value();
  EXPECT_EQ(rules.instructions, repeat("规", 600) + repeat("x", 400));
  EXPECT_EQ(rules.classes[0].description, "");
  EXPECT_EQ(rules.classes[1].description, repeat("d", 500));
  ASSERT_TRUE(ai::store_rules(*p, std::string("   "), {}));
  // Clearing stores an empty string; the setting does not go back to being absent.
  EXPECT_EQ(lib::get_setting(*p, ai::kInstructionsKey).value(), std::optional<std::string>(""));
  // 1000 Chinese characters are 3000 bytes and stay whole.
  ASSERT_TRUE(ai::store_rules(*p, repeat("中", 1000), {}));
  EXPECT_EQ(ai::load_rules(*p).value().instructions, repeat("中", 1000));
}

TEST(AiRules, LoadWritesTheStoredCodeAsItIsAndCleaningKeepsOnlyUrlSafeCharacters) {
  testkit::TempDir dir;
  auto p = make_project(dir.path());
  EXPECT_EQ(dump_json(ai::rule_config_json(ai::load_rules(*p).value())),
            R"({"instructions":"","classes":[],"ruleSet":""})");
  // Written straight to the settings so that loading meets an id that clean_rule_set_id would have
  // shortened.
  ASSERT_TRUE(lib::set_setting(*p, ai::kRuleSetKey, " a b/c?#é-_9 "));
  EXPECT_EQ(ai::load_rules(*p).value().rule_set, " a b/c?#é-_9 ");

  // Unsafe characters are removed, not replaced, and full-width digits count as unsafe, so "１２3"
  // leaves just "3".
  const std::pair<const char*, const char*> cases[] = {
      {"Rs-01_ab", "Rs-01_ab"}, {"a b/c", "abc"}, {"é?#/", ""}, {"", ""}, {"１２3", "3"}};
  for (auto [in, want] : cases) EXPECT_EQ(ai::clean_rule_set_id(in), want) << in;
}

TEST(AiRules, KeepRuleClassesKeepsExactNamesInOrder) {
  auto dets = [](std::initializer_list<const char*> names) {
    std::vector<training::PlatformDetection> out;
    for (auto n : names) out.push_back({n, 0, 0, 1, 1, 0.5});
    return out;
  };
  // The detections come in a different order from the rules below, which shows that the result
  // keeps detection order.
  auto list = dets({"dog", "Dog", "bird", "cat"});
  ai::keep_rule_classes(list, {{0, "cat", "", ""}, {0, "dog", "", ""}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "dog");
  EXPECT_EQ(list[1].name, "cat");
  // An empty rule list keeps nothing; it does not mean "no filter".
  list = dets({"dog"});
  ai::keep_rule_classes(list, {});
  EXPECT_TRUE(list.empty());
}

TEST(AiRules, ClassPayloadLimits) {
  // Builds classes c0, c1 and so on; a name for the last one needs n to be at least 1, because
  // back() on an empty vector is undefined.
  auto classes = [](size_t n, const std::string& name_of_last = "") {
    std::vector<ClassRule> out;
    for (size_t i = 0; i < n; ++i) out.push_back({int64_t(i), "c" + std::to_string(i), "", ""});
    if (!name_of_last.empty()) out.back().name = name_of_last;
    return out;
  };
  struct Case {
    std::vector<ClassRule> classes;
    std::string error;
  };
  // Both limits are inclusive: 30 classes and 30 characters pass, 31 of either is refused. "{max}"
  // plus 26 letters is 31 characters.
  std::vector<Case> cases = {
      {{}, "项目里还没有类别，先在右侧添加类别（可以写上识别说明）"},
      {classes(30), ""},
      {classes(31), "澄眺按类别识别最多支持 30 个类别，项目里有 31 个"},
      {classes(2, repeat("a", 30)), ""},
      {classes(2, repeat("类", 30)), ""},
      {classes(2, repeat("类", 31)), "类别名「" + repeat("类", 31) + "」超过 30 个字，澄眺按类别识别用不了，请改短一些"},
      // placeholders are filled in one pass: a name holding "{max}" stays as typed
      {classes(2, "{max}" + repeat("b", 26)), "类别名「{max}" + repeat("b", 26) + "」超过 30 个字，澄眺按类别识别用不了，请改短一些"},
  };
  // With two names over the limit the first is named.
  auto two = classes(3);
  two[1].name = repeat("x", 31);
  two[2].name = repeat("y", 31);
  cases.push_back({two, "类别名「" + repeat("x", 31) + "」超过 30 个字，澄眺按类别识别用不了，请改短一些"});
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = ai::build_class_payload(cases[i].classes);
    EXPECT_EQ(r ? std::string() : r.error().cause, cases[i].error) << "case " << i;
  }

  // The name goes out with its spaces, the prompt is trimmed and then cut to 120, the description
  // is cut to 500, and the id stays behind.
  auto body = ai::build_class_payload({{5, " cat ", "  " + repeat("p", 200), repeat("d", 501)}}).value();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["name"], " cat ");
  EXPECT_EQ(body[0]["prompt"], repeat("p", 120));
  EXPECT_EQ(body[0]["description"], repeat("d", 500));
  EXPECT_FALSE(body[0].contains("id"));
}

// Trimming covers ideographic spaces and line breaks, and text one character over the limit loses
// just that character.
TEST(AiRules, ClipInstructions) {
  EXPECT_EQ(ai::clip_instructions("\u3000 a \n"), "a");
  EXPECT_EQ(ai::clip_instructions(repeat("字", 1001)), repeat("字", 1000));
}

}  // namespace ai_rules_test
