/*
 * Checks which findings compare_with_model draws from annotations and predictions, and how
 * build_health_suggestions words its advice. The comparison tests cover thresholds, order across
 * images, and the fields and texts of a finding. The advice tests pass in class counts, hand-made
 * issues and duplicate groups directly, without running a comparison. Most expected texts are
 * Chinese, so the language is state the tests share, and a switch to English comes last in its
 * test.
 */
#include <gtest/gtest.h>

#include "health/advice.hpp"
#include "health/compare.hpp"
#include "i18n/translate.hpp"

namespace health_compare_test {

using namespace tagloom;
using namespace tagloom::health;

namespace {

// The language is reset on both sides because some tests switch to English. TearDown also runs
// after a failed ASSERT, so an early exit does not leave English behind for the next test.
struct Lang : ::testing::Test {
  void SetUp() override { i18n::set_language("zh"); }
  void TearDown() override { i18n::set_language("zh"); }
};
struct HealthCompare : Lang {};
struct HealthAdvice : Lang {};

// Label 99 is used below because it is absent here, which makes the texts fall back to 「未分类」.
const LabelNames kNames = {{1, "猫"}, {2, "狗"}, {3, "鸟"}};

// "kind[labelId/predLabelId]" per issue, so one line shows what was found and for which box.
std::vector<std::string> summary(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (auto& i : issues) {
    // A dash stands for an absent id, so an unlabelled box found by class 2 reads
    // "wrong_class[-/2]".
    auto id = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    out.push_back(i.kind + "[" + id(i.label_id) + "/" + id(i.pred_label_id) + "]");
  }
  return out;
}

// An empty label means a box without a class. The image defaults to 1 because the boundary table
// files its predictions under image 1.
AnnotationBox ann(std::optional<int64_t> label, double x, double y, double w, double h, int64_t image = 1) {
  return {image, label, x, y, w, h};
}
PredictedBox pred(int64_t label, double score, double x, double y, double w, double h) {
  return {x, y, w, h, label, score, ""};
}

}  // namespace

// Most rows use a 100×100 annotation and a prediction of full width in the same corner, so the
// prediction's height is the overlap in percent: height 59 gives 5900 / 10000 = 0.59. The rows sit
// on both sides of a limit: 0.5 score for missing, below 0.6 overlap and at least 0.7 score for
// loose, at least 0.5 overlap for wrong class, below 0.1 overlap for extra.
TEST_F(HealthCompare, BoundaryTable) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<AnnotationBox> anns;
    std::vector<PredictedBox> preds;
    // Order matters in this list, since it is compared element by element with the findings.
    S want;
  };
  const Case cases[] = {
      {"no annotations: confident predictions are missing",
       {},
       {pred(1, 0.5, 0, 0, 10, 10), pred(2, 0.4999, 0, 0, 10, 10), pred(3, 0.9, 5, 5, 10, 10)},
       S{"missing[-/1]", "missing[-/3]"}},
      {"empty prediction list: every box is extra",
       {ann(1, 0, 0, 10, 10), ann(std::nullopt, 20, 20, 10, 10)},
       {},
       S{"extra_box[1/-]", "extra_box[-/-]"}},
      {"best overlap exactly 0.3 is not missing; same class, loose",
       {ann(1, 0, 0, 10, 10)},
       {pred(1, 0.7, 0, 0, 10, 3)},
       S{"loose_box[1/1]"}},
      {"same class at 0.59 with score 0.7", {ann(1, 0, 0, 100, 100)}, {pred(1, 0.7, 0, 0, 100, 59)}, S{"loose_box[1/1]"}},
      {"same class at exactly 0.6", {ann(1, 0, 0, 100, 100)}, {pred(1, 0.9, 0, 0, 100, 60)}, S{}},
      {"same class with score 0.69", {ann(1, 0, 0, 100, 100)}, {pred(1, 0.69, 0, 0, 100, 59)}, S{}},
      {"same class, every loose prediction counts",
       {ann(1, 0, 0, 100, 100)},
       {pred(1, 0.8, 0, 0, 100, 50), pred(1, 0.8, 0, 0, 100, 40)},
       S{"loose_box[1/1]", "loose_box[1/1]"}},
      {"another class at exactly 0.5, once per annotation",
       {ann(1, 0, 0, 100, 100)},
       {pred(2, 0.9, 0, 0, 100, 50), pred(3, 0.9, 0, 0, 100, 60)},
       S{"wrong_class[1/2]"}},
      {"another class below 0.5 and not below 0.3", {ann(1, 0, 0, 100, 100)}, {pred(2, 0.9, 0, 0, 100, 49)}, S{}},
      {"annotation without class", {ann(std::nullopt, 0, 0, 100, 100)}, {pred(2, 0.6, 0, 0, 100, 100)},
       S{"wrong_class[-/2]"}},
      {"a tie goes to the later annotation",
       {ann(1, 0, 0, 100, 100), ann(2, 0, 0, 100, 100)},
       {pred(1, 0.9, 0, 0, 100, 100)},
       S{"wrong_class[2/1]"}},
      {"a weak prediction spares a box but finds nothing",
       {ann(1, 0, 0, 100, 100)},
       {pred(2, 0.05, 0, 0, 100, 10)},
       S{}},
      {"just below 0.1 the box is extra", {ann(1, 0, 0, 100, 100)}, {pred(2, 0.05, 0, 0, 100, 9.99)}, S{"extra_box[1/-]"}},
      {"predictions under 0.05 do not count for extra boxes",
       {ann(1, 0, 0, 100, 100)},
       {pred(1, 0.0499, 0, 0, 100, 100)},
       S{"extra_box[1/-]"}},
      {"touching edges and empty boxes do not overlap",
       {ann(1, 0, 0, 10, 10), ann(1, 50, 50, 0, 10)},
       {pred(1, 0.9, 10, 0, 10, 10), pred(1, 0.9, 50, 50, 0, 10)},
       S{"missing[-/1]", "missing[-/1]", "extra_box[1/-]", "extra_box[1/-]"}},
  };
  for (auto& c : cases) {
    // The entry for image 1 exists even when the list is empty. That means the model looked and
    // found nothing, which makes boxes extra; an image without an entry gives no findings at all.
    Predictions p{{1, c.preds}};
    EXPECT_EQ(summary(compare_with_model(c.anns, p, kNames)), c.want) << c.name;
  }
}

TEST_F(HealthCompare, ImagesInAscendingOrderOnlyWhereTheModelAnswered) {
  std::vector<AnnotationBox> anns = {ann(1, 0, 0, 10, 10, 2), ann(1, 0, 0, 10, 10, 7), ann(2, 0, 0, 10, 10, 9)};
  // The entries are deliberately out of order. Image 2 was answered with nothing, image 5 has a
  // prediction but no boxes, and image 9 has a prediction at 50,50 that misses its box at 0,0.
  Predictions p{{9, {pred(1, 0.9, 50, 50, 10, 10)}}, {2, {}}, {5, {pred(3, 0.95, 1, 1, 5, 5)}}};
  auto issues = compare_with_model(anns, p, kNames);
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto& i : issues) got.emplace_back(i.image_id, i.kind);
  // Image 7 has boxes but no answer: nothing. Image 9: prediction-driven first, then extra boxes.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {2, "extra_box"}, {5, "missing"}, {9, "missing"}, {9, "extra_box"}}));
  // The comparison leaves the key empty, so code that needs one has to fill it in afterwards.
  for (auto& i : issues) EXPECT_TRUE(i.key.empty());
}

TEST_F(HealthCompare, FieldsAndTexts) {
  auto m = missing_annotation_issue(4, pred(2, 0.834, 1, 2, 3, 4), kNames);
  EXPECT_EQ(m.detail, "模型认为这里有「狗」（0.83），但没有标注");
  // A missing annotation has no box of its own, so the finding carries the predicted one.
  EXPECT_EQ(m.bbox, (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ(m.score, 0.834);
  EXPECT_FALSE(m.label_id.has_value());
  EXPECT_FALSE(m.iou.has_value());
  // 0.125 is an exact tie in binary and is shown as 0.12, rounded to the even digit.
  EXPECT_EQ(missing_annotation_issue(4, pred(99, 0.125, 0, 0, 1, 1), kNames).detail,
            "模型认为这里有「未分类」（0.12），但没有标注");

  // Height 44.49 gives an overlap of 0.4449, shown as 44%. Only the start of the text is compared,
  // so the rest of the wording is left open.
  Predictions p{{1, {pred(1, 0.9, 0, 0, 100, 44.49)}}};
  auto loose = compare_with_model({ann(1, 0, 0, 100, 100)}, p, kNames);
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].detail.rfind("和模型预测的框只重合 44%", 0), 0u) << loose[0].detail;
  // Here the box is the annotation's, not the prediction's, whose height is 44.49.
  EXPECT_EQ(loose[0].bbox, (std::array<double, 4>{0, 0, 100, 100}));
  EXPECT_NEAR(*loose[0].iou, 0.4449, 1e-12);
  EXPECT_EQ(loose[0].score, 0.9);

  Predictions q{{1, {pred(2, 0.834, 0, 0, 100, 100)}}};
  auto wrong = compare_with_model({ann(std::nullopt, 0, 0, 100, 100)}, q, kNames);
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].detail, "标的是「未分类」，模型认为是「狗」（0.83）");
  // The text says 「未分类」, but the field stays empty instead of holding a made-up id.
  EXPECT_FALSE(wrong[0].label_id.has_value());
  EXPECT_EQ(wrong[0].iou, 1.0);

  auto extra = compare_with_model({ann(3, 0, 0, 10, 10)}, Predictions{{1, {}}}, kNames);
  EXPECT_EQ(extra[0].detail, "标了「鸟」，但模型在这里什么都没看到，可能标错了");
  // No prediction stands behind an extra box, so there is no score to report.
  EXPECT_FALSE(extra[0].score.has_value());

  // The English wording is not pinned: the checks ask for no Chinese quotes, a score with two
  // decimals and no placeholder left unfilled.
  i18n::set_language("en");
  auto en = missing_annotation_issue(4, pred(99, 0.5, 0, 0, 1, 1), kNames).detail;
  EXPECT_EQ(en.find("「"), std::string::npos) << en;
  EXPECT_NE(en.find("0.50"), std::string::npos) << en;
  EXPECT_EQ(en.find("{"), std::string::npos) << en;
}

// The comparison with the largest class applies from 20 boxes there and below a fifth of it: 19 of
// 100 qualifies, 20 does not. Otherwise 1 to 29 boxes give the plain advice. The amounts to add
// agree with max(20, largest / 3 - n): 300 and 10 give 100 - 10 = 90, while 100 and 19 give 14,
// raised to 20.
TEST_F(HealthAdvice, ClassRulesTable) {
  struct Case {
    int64_t largest;
    int64_t n;
    const char* want;  // beginning of the text for the class of n boxes, or "" for none
  };
  const Case cases[] = {
      {100, 19, "「c」只有 19 个框，最多的类别有 100 个。样本太少模型容易漏检，建议再标 20 个以上。"},
      {100, 0, "「c」只有 0 个框，最多的类别有 100 个。样本太少模型容易漏检，建议再标 33 个以上。"},
      {100, 20, "「c」只有 20 个框，建议每个类别至少 100 个框再训练。"},
      {100, 29, "「c」只有 29 个框，建议每个类别至少 100 个框再训练。"},
      {100, 30, ""},
      {300, 10, "「c」只有 10 个框，最多的类别有 300 个。样本太少模型容易漏检，建议再标 90 个以上。"},
      {19, 1, "「c」只有 1 个框，建议每个类别至少 100 个框再训练。"},
      {19, 0, ""},
      {20, 3, "「c」只有 3 个框，最多的类别有 20 个。样本太少模型容易漏检，建议再标 20 个以上。"},
  };
  for (auto& c : cases) {
    std::vector<ClassStat> classes = {{1, "big", "#000000", c.largest, 1}, {2, "c", "#000000", c.n, 1}};
    auto s = build_health_suggestions(classes, {}, {}, 0, true);
    std::vector<std::string> want;
    // The largest class can itself be too small. With 20 and 3 boxes both classes get a text, and
    // "big" comes first because it is first in the list.
    if (c.largest >= 1 && c.largest <= 29) want.push_back("「big」只有 " + std::to_string(c.largest) +
                                                           " 个框，建议每个类别至少 100 个框再训练。");
    if (*c.want) want.push_back(c.want);
    EXPECT_EQ(s, want) << c.largest << "/" << c.n;
  }
}

TEST_F(HealthAdvice, FindingsGroupsAndModelTexts) {
  // With 0 as the fourth argument there is no hint to train a model, even without a run; the call
  // further down with 1 does get it.
  EXPECT_TRUE(build_health_suggestions({}, {}, {}, 0, false).empty());
  EXPECT_TRUE(build_health_suggestions({}, {}, {}, 0, true).empty());

  auto issue = [](const char* kind) {
    Issue i;
    i.kind = kind;
    return i;
  };
  std::vector<Issue> issues = {issue("tiny_box"), issue("no_label"), issue("tiny_box"), issue("missing"),
                               issue("tiny_box"), issue("missing"), issue("loose_box")};
  auto s = build_health_suggestions({}, issues, {{1, 2}, {3, 4, 5}, {6, 7}}, 5, true);
  // The unlabelled and the loose box add no text of their own, which leaves tiny boxes, duplicates
  // and the model's findings. The groups hold 2 + 3 + 2 = 7 pictures, and keeping one of each
  // leaves 4 extra.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].rfind("3 个框短边小于 8 像素。", 0), 0u);
  EXPECT_EQ(s[1].rfind("有 3 组近似重复的图片（多出 4 张）。", 0), 0u);
  EXPECT_EQ(s[2], "模型发现 2 处疑似漏标、0 处疑似标错类别。修正后重新训练，效果通常会明显提升。");

  // With a run that found nothing: neither the model text nor the hint to train one.
  EXPECT_TRUE(build_health_suggestions({}, {issue("loose_box")}, {}, 5, true).empty());
  auto without = build_health_suggestions({}, {issue("tiny_box")}, {}, 1, false);
  EXPECT_EQ(without.back(), "训练一个模型后再体检，可以自动找出漏标、错标和框画偏的地方。");

  i18n::set_language("en");
  auto en = build_health_suggestions({}, {issue("tiny_box")}, {{1, 2}}, 1, false);
  // One text each for the tiny box, the duplicate pair and the hint to train a model.
  ASSERT_EQ(en.size(), 3u);
  for (auto& t : en) EXPECT_EQ(t.find('{'), std::string::npos) << t;
  EXPECT_NE(en[0].find('8'), std::string::npos) << en[0];
}

}  // namespace health_compare_test
