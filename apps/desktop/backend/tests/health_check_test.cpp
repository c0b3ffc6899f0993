/*
 * Pins the exact behaviour of the health check, from the box geometry and rule findings up to
 * whole runs against a small project database. A full run selects the labeled and reviewed images,
 * turns their annotations into boxes, applies the rules, optionally compares the boxes with
 * predictions from a callback, and then stores a report and returns a reply. The stored report and
 * the list of dismissed keys are files under the project root, so a later run or load in the same
 * test sees what an earlier one left there. Expected texts are compared word for word and depend
 * on the current language, which is shared by the whole process.
 */
#include <gtest/gtest.h>

#include "health/check.hpp"
#include "health/storage.hpp"
#include "health_fixtures.hpp"
#include "i18n/translate.hpp"
#include "support/fs_util.hpp"

namespace health_check_test {

using namespace tagloom;
using namespace tagloom::health;
using namespace tagloom::testkit;

namespace {

using Box = std::optional<std::array<double, 4>>;

// Keeps order and duplicates, so comparing the result with a list checks how many findings there
// are and also their sequence.
std::vector<std::string> kinds(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (auto& i : issues) out.push_back(i.kind);
  return out;
}

// The four numbers are the top left corner followed by width and height, not two corners.
AnnotationBox ab(int64_t image, std::optional<int64_t> label, double x, double y, double w, double h) {
  return {image, label, x, y, w, h};
}

const ProgressFn kNoProgress = [](uint64_t, uint64_t) {};

}  // namespace

// The 6 and 400 passed below are the image's width and height. They differ so that swapping them
// would show in the tag rows, whose box is the whole image.
TEST(HealthCheck, AnnotationShapesGiveTheirCoveringBox) {
  struct Case {
    const char* type;
    const char* data;
    Box box;
  };
  // A polygon needs at least six numbers. A seventh without a partner still counts as an x: the
  // trailing 30 widens the first polygon to 30 while its height stays 10. In the second, x runs
  // from 1 to 5 and y from 2 to 9, which gives 1, 2, 4, 7.
  const Case cases[] = {
      {"tag", "[]", std::array<double, 4>{0, 0, 6, 400}},
      {"tag", "{\"anything\":1}", std::array<double, 4>{0, 0, 6, 400}},
      {"bbox", "[1, 2, 3, 4]", std::array<double, 4>{1, 2, 3, 4}},
      {"bbox", "[1, 2, 3]", std::nullopt},
      {"bbox", "[1, 2, 3, 4, 5]", std::nullopt},
      {"bbox", "[1, 2, \"3\", 4]", std::nullopt},
      {"bbox", "{\"x\": 1}", std::nullopt},
      {"polygon", "[0, 0, 10, 5, 20, 10, 30]", std::array<double, 4>{0, 0, 30, 10}},
      {"polygon", "[5, 9, 1, 2, 3, 7]", std::array<double, 4>{1, 2, 4, 7}},
      {"polygon", "[0, 0, 10, 5, 20]", std::nullopt},
      {"polygon", "[0, 0, 10, 5]", std::nullopt},
      {"keypoints", R"({"box":[1,2,3,4],"kpts":[5,5,2]})", std::array<double, 4>{1, 2, 3, 4}},
      {"keypoints", R"({"box":[1,2,3],"kpts":[]})", std::nullopt},
      {"keypoints", R"({"box":[1,2,3,4],"kpts":[5,5]})", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(annotation_box(c.type, parse_json_strict(c.data).value(), 6, 400), c.box) << c.type << " " << c.data;
}

TEST(HealthCheck, SizeBucketsAndTinyOrClasslessBoxes) {
  // A bucket includes its lower bound and excludes its upper one, hence the values just below and
  // exactly on each limit.
  EXPECT_EQ(size_bucket(7.99), 0u);
  EXPECT_EQ(size_bucket(8), 1u);
  EXPECT_EQ(size_bucket(15.99), 1u);
  EXPECT_EQ(size_bucket(16), 2u);
  EXPECT_EQ(size_bucket(255.9), 5u);
  EXPECT_EQ(size_bucket(256), 6u);

  // The shorter side picks the bucket: 7.99 and 5.4 fall in the first, 8 in the second, 16 and 20
  // in the third, 256 in the last.
  auto f = check_boxes({ab(1, 3, 0, 0, 8, 40), ab(1, 3, 50, 50, 7.99, 40), ab(2, std::nullopt, 0, 0, 5.4, 7.6),
                        ab(2, 3, 0, 0, 16, 16), ab(3, 3, 0, 0, 256, 300), ab(3, std::nullopt, 9, 9, 20, 20)});
  EXPECT_EQ(f.sizes, (std::array<int64_t, 7>{2, 1, 2, 0, 0, 0, 1}));
  // Findings are grouped by rule, not by box: the 5.4 by 7.6 box without a class gives both the
  // second tiny_box and the first no_label.
  EXPECT_EQ(kinds(f.issues), (std::vector<std::string>{"tiny_box", "tiny_box", "no_label", "no_label"}));
  // The limit is tested on the unrounded 7.99, and only the text rounds it, so a box described as
  // 8 pixels wide can still be tiny.
  EXPECT_EQ(f.issues[0].detail, "8×40 像素，模型很难学到");
  EXPECT_EQ(f.issues[0].label_id, 3);
  EXPECT_EQ(f.issues[1].detail, "5×8 像素，模型很难学到");
  EXPECT_FALSE(f.issues[1].label_id.has_value());
  // The finding keeps the exact coordinates; rounding is left to the text and the key.
  EXPECT_EQ(f.issues[1].bbox, (Box{std::array<double, 4>{0, 0, 5.4, 7.6}}));
  EXPECT_EQ(f.issues[2].detail, "这个框没有类别，不会用于训练");
  // The box rules leave the key blank; a full run fills it in for its reply.
  for (auto& i : f.issues) EXPECT_TRUE(i.key.empty());
}

TEST(HealthCheck, DuplicateBoxesOfOneClass) {
  // IoU 0.85 exactly is not enough; 0.8571 (6/7) is, and the percentage rounds to 86.
  auto at_085 = check_boxes({ab(1, 3, 0, 0, 100, 100), ab(1, 3, 0, 0, 100, 85)});
  EXPECT_TRUE(at_085.issues.empty());
  // The overlap is 6 and the union 7. Both boxes are only one pixel high, so two tiny_box findings
  // come before the duplicate.
  auto above = check_boxes({ab(1, 3, 0, 0, 7, 1), ab(1, 3, 0, 0, 6, 1)});
  ASSERT_EQ(kinds(above.issues), (std::vector<std::string>{"tiny_box", "tiny_box", "dup_box"}));
  EXPECT_EQ(above.issues[2].detail, "和另一个同类框重叠 86%，可能重复标了");
  // The duplicate finding points at the second box of the pair, the one 6 wide.
  EXPECT_EQ(above.issues[2].bbox, (Box{std::array<double, 4>{0, 0, 6, 1}}));
  EXPECT_NEAR(*above.issues[2].iou, 6.0 / 7, 1e-12);

  // Three identical boxes: the second once, the third twice.
  auto three = check_boxes({ab(1, 3, 10, 10, 50, 50), ab(1, 3, 10, 10, 50, 50), ab(1, 3, 10, 10, 50, 50)});
  EXPECT_EQ(kinds(three.issues), (std::vector<std::string>{"dup_box", "dup_box", "dup_box"}));
  EXPECT_EQ(three.issues[0].detail, "和另一个同类框重叠 100%，可能重复标了");

  struct Pair {
    std::optional<int64_t> a, b;
    size_t dups;
  };
  // Two boxes without a class count as the same class, but a box without one never matches a box
  // that has one.
  for (auto [a, b, dups] : {Pair{3, 5, 0}, Pair{3, std::nullopt, 0}, Pair{std::nullopt, std::nullopt, 1}}) {
    auto f = check_boxes({ab(1, a, 10, 10, 50, 50), ab(1, b, 10, 10, 50, 50)});
    auto k = kinds(f.issues);
    // Only dup_box is counted, because the boxes without a class also bring no_label findings.
    EXPECT_EQ(size_t(std::count(k.begin(), k.end(), "dup_box")), dups);
  }
  // Touching at an edge, or on another image: never.
  EXPECT_TRUE(check_boxes({ab(1, 3, 0, 0, 50, 50), ab(1, 3, 50, 0, 50, 50)}).issues.empty());
  EXPECT_TRUE(check_boxes({ab(1, 3, 0, 0, 50, 50), ab(2, 3, 0, 0, 50, 50)}).issues.empty());
}

TEST(HealthCheck, ClassStatisticsMatchTheTwoSubqueryStatement) {
  HealthProject p;
  // The last argument is the sort position. Classes come out by position and then by id, so the
  // order is 4, 2, 3, 1, with the tie between 2 and 3 settled by id.
  p.add_label(1, "猫", 2);
  p.add_label(2, "狗", 1);
  p.add_label(3, "鸟", 1);  // no annotations at all
  p.add_label(4, "鱼", 0);  // annotations only on todo and skipped images
  int64_t a = p.add_image("labeled"), b = p.add_image("reviewed"), todo = p.add_image("todo"),
          skip = p.add_image("skipped");
  p.box(a, 1, 0, 0, 10, 10);
  p.box(a, 1, 5, 5, 10, 10);
  // An annotation counts for its class whatever its type, so this mask adds to the figure called
  // boxes.
  p.add_annotation(a, 2, "mask", R"({"rle":"x"})");
  p.add_annotation(b, 1, "tag", "[]");
  p.add_annotation(b, 2, "bbox", "[1, 2]");  // no box, still counted for its class
  p.add_annotation(b, std::nullopt, "bbox", "[1, 2, 3, 4]");
  p.box(todo, 4, 0, 0, 10, 10);
  p.box(skip, 4, 0, 0, 10, 10);
  p.box(skip, 1, 0, 0, 10, 10);

  auto l = p.project->lock();
  auto got = read_class_stats(l.db).value();
  // A plain reference query, with one subquery for annotations and one for distinct images, that
  // the statistics must match row by row, order included.
  auto st = l.db.prepare(
                    "SELECT l.id, l.name, l.color,\n"
                    "  (SELECT COUNT(*) FROM annotations a JOIN images i ON i.id = a.image_id\n"
                    "   WHERE a.label_id = l.id AND i.status IN ('labeled', 'reviewed')),\n"
                    "  (SELECT COUNT(DISTINCT a.image_id) FROM annotations a JOIN images i ON i.id = a.image_id\n"
                    "   WHERE a.label_id = l.id AND i.status IN ('labeled', 'reviewed'))\n"
                    "  FROM labels l ORDER BY l.sort, l.id")
                .value();
  std::vector<std::tuple<int64_t, std::string, int64_t, int64_t>> want, have;
  while (st.step().value())
    want.emplace_back(st.col<int64_t>(0), st.col<std::string>(1), st.col<int64_t>(3), st.col<int64_t>(4));
  for (auto& c : got) have.emplace_back(c.label_id, c.name, c.boxes, c.images);
  EXPECT_EQ(have, want);
  // Fixed numbers as well, so the two queries cannot agree on a wrong answer. Class 1 has two
  // boxes on one image and a tag on another: 3 annotations on 2 images.
  EXPECT_EQ(have, (std::vector<std::tuple<int64_t, std::string, int64_t, int64_t>>{
                      {4, "鱼", 0, 0}, {2, "狗", 2, 2}, {3, "鸟", 0, 0}, {1, "猫", 3, 2}}));
  EXPECT_EQ(got[0].color, "#ff0000");
}

TEST(HealthCheck, RunWithoutModelStoresEmptyKeysAndRepliesComputedOnes) {
  HealthProject p;
  p.add_label(1, "猫");
  int64_t a = p.add_image("labeled", 640, 480), b = p.add_image("reviewed", 320, 200), c = p.add_image("labeled");
  p.add_image("todo");
  p.box(a, 1, 10.4, 20.6, 5, 6);                         // tiny
  p.box(b, std::nullopt, 0, 0, 50, 50);                  // no class
  p.box(c, 1, 0, 0, 50, 50);                             // fine: no dims for c
  p.add_annotation(c, 1, "polygon", "[0, 0, 10, 5]");    // gives no box
  p.project->db.execute("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                        "VALUES (?1, 1, 'bbox', 'not json', 0, 0)", c).value();

  bool asked = false;
  // Without a run the prediction callback must not be called; the flag it sets would reveal it.
  auto r = run_health_check(*p.project, std::nullopt,
                            [&](const std::vector<int64_t>&) -> Result<Predictions> {
                              asked = true;
                              return Predictions{};
                            },
                            kNoProgress)
               .value();
  EXPECT_FALSE(asked);
  EXPECT_EQ(r.images_checked, 3u);
  // The short polygon and the unparsable row give no box and are passed over without failing the
  // run.
  EXPECT_EQ(r.boxes_checked, 3u);
  EXPECT_FALSE(r.run_id.has_value());
  ASSERT_EQ(kinds(r.issues), (std::vector<std::string>{"tiny_box", "no_label"}));
  // A key is the kind, the image id and the rounded box: 10.4 and 20.6 become 10 and 21.
  EXPECT_EQ(r.issues[0].key, "tiny_box:" + std::to_string(a) + ":10,21,5,6");
  EXPECT_EQ(r.issues[1].key, "no_label:" + std::to_string(b) + ":0,0,50,50");
  // Sizes are listed only for images that have a finding, so the third image is absent.
  EXPECT_EQ(r.dims, (std::map<int64_t, std::pair<uint32_t, uint32_t>>{{a, {640, 480}}, {b, {320, 200}}}));
  EXPECT_EQ(r.classes.size(), 1u);
  // Four, not three: the short polygon and the unparsable row still count for their class, while
  // the box without a class counts for none.
  EXPECT_EQ(r.classes[0].boxes, 4);
  EXPECT_EQ(r.sizes[0].second, 1);
  EXPECT_EQ(r.sizes[3].second, 2);
  EXPECT_EQ(r.suggestions.back(), "训练一个模型后再体检，可以自动找出漏标、错标和框画偏的地方。");

  auto stored = parse_health_report(read_file(health_report_path(p.root())).value()).value();
  // Keys belong to the reply alone; the file holds them empty.
  for (auto& i : stored.issues) EXPECT_EQ(i.key, "");
  EXPECT_NE(read_file(health_report_path(p.root())).value().find("\"runId\":null,\"runName\":null"), std::string::npos);

  // A dismissed finding is gone from the next reply, but the advice still counted it.
  add_health_ignore(p.root(), {r.issues[0].key}).value();
  auto again = run_health_check(*p.project, std::nullopt, {}, kNoProgress).value();
  EXPECT_EQ(kinds(again.issues), (std::vector<std::string>{"no_label"}));
  ASSERT_EQ(again.suggestions.size(), 3u);
  EXPECT_EQ(again.suggestions[1].rfind("1 个框短边小于 8 像素。", 0), 0u);
}

TEST(HealthCheck, NoImageUnderCheckStillListsClassesAndGivesNoModelHint) {
  HealthProject p;
  p.add_label(1, "猫");
  p.add_image("todo");
  auto r = run_health_check(*p.project, std::nullopt, {}, kNoProgress).value();
  EXPECT_EQ(r.images_checked, 0u);
  EXPECT_EQ(r.boxes_checked, 0u);
  ASSERT_EQ(r.classes.size(), 1u);
  EXPECT_EQ(r.classes[0].boxes, 0);
  ASSERT_EQ(r.sizes.size(), 7u);
  // The escape takes exactly four hex digits, so this reads as the sign for "at least" followed by
  // 256.
  EXPECT_EQ(r.sizes[6].first, "\u2265256");
  for (auto& [label, n] : r.sizes) EXPECT_EQ(n, 0) << label;
  EXPECT_TRUE(r.suggestions.empty());
  EXPECT_TRUE(r.dims.empty());
}

TEST(HealthCheck, WithRunThePredictionsAreComparedAfterTheRuleFindings) {
  HealthProject p;
  p.add_label(1, "猫");
  p.add_label(2, "狗");
  int64_t a = p.add_image("labeled", 400, 300), b = p.add_image("labeled", 800, 600);
  p.add_image("skipped");
  p.box(a, 1, 0, 0, 100, 100);
  p.box(b, 1, 0, 0, 5, 100);  // tiny, and the model sees nothing there

  std::vector<int64_t> asked;
  auto source = [&](const std::vector<int64_t>& ids) -> Result<Predictions> {
    asked = ids;
    // The first prediction lies exactly on the annotated box but names class 2, giving
    // wrong_class. The second overlaps nothing, giving missing, and its class 77 is not in the
    // project. The other image has no predictions, so its box becomes extra_box.
    return Predictions{{a, {{0, 0, 100, 100, 2, 0.834, ""}, {300, 200, 50, 50, 77, 0.9, ""}}}, {b, {}}};
  };
  auto r = run_health_check(*p.project, RunRef{9, "20240101_120000"}, source, kNoProgress).value();
  // The callback gets the ids of the checked images in one call, without the skipped one.
  EXPECT_EQ(asked, (std::vector<int64_t>{a, b}));
  EXPECT_EQ(r.run_id, 9);
  EXPECT_EQ(r.run_name, "20240101_120000");
  ASSERT_EQ(kinds(r.issues), (std::vector<std::string>{"tiny_box", "wrong_class", "missing", "extra_box"}));
  EXPECT_EQ(r.issues[1].detail, "标的是「猫」，模型认为是「狗」（0.83）");
  EXPECT_EQ(r.issues[2].detail, "模型认为这里有「未分类」（0.90），但没有标注");
  EXPECT_EQ(r.issues[2].key, "missing:" + std::to_string(a) + ":300,200,50,50");
  EXPECT_EQ(r.suggestions.back().rfind("模型发现 1 处疑似漏标、1 处疑似标错类别。", 0), 0u);
  EXPECT_EQ(r.dims.size(), 2u);

  // A failing prediction ends the check and leaves the stored report alone.
  auto before = read_file(health_report_path(p.root())).value();
  auto failed = run_health_check(*p.project, RunRef{9, "x"},
                                 [](const std::vector<int64_t>&) -> Result<Predictions> {
                                   return fail(AppError::message("这次训练没有产出模型"));
                                 },
                                 kNoProgress);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().cause, "这次训练没有产出模型");
  // The file is unchanged byte for byte, so nothing may be written before the predictions have
  // succeeded.
  EXPECT_EQ(read_file(health_report_path(p.root())).value(), before);
}

// Restores the language in a destructor because a failed ASSERT returns early, and a language left
// behind would break the Chinese texts other tests expect.
struct LangGuard {
  ~LangGuard() { i18n::set_language("zh"); }
};

// A check run in one language reads in another: the stored report keeps what each finding and
// advice is, and a class the project lacks is named as the model names it, not made.
TEST(HealthCheck, TextsFollowTheReadersLanguageAndTheModelsClassIsNamedNotMade) {
  LangGuard g;
  i18n::set_language("zh");
  HealthProject p;
  p.add_label(1, "猫");
  int64_t a = p.add_image("labeled", 400, 300);
  p.box(a, 1, 0, 0, 5, 100);
  auto source = [&](const std::vector<int64_t>&) -> Result<Predictions> {
    return Predictions{{a, {{300, 200, 50, 50, std::nullopt, 0.9, "person"}}}};
  };
  auto r = run_health_check(*p.project, RunRef{9, "r"}, source, kNoProgress).value();
  ASSERT_EQ(kinds(r.issues), (std::vector<std::string>{"tiny_box", "missing", "extra_box"}));
  EXPECT_EQ(r.issues[1].detail, "模型认为这里有「person」（0.90），但没有标注");
  EXPECT_FALSE(r.issues[1].pred_label_id.has_value());
  EXPECT_EQ(r.issues[1].pred_label, "person");
  // Still one class: a name known only to the model adds no row to the project.
  EXPECT_EQ(p.project->db.query_value<int64_t>("SELECT COUNT(*) FROM labels").value(), 1);

  i18n::set_language("en");
  auto en = load_health_report(*p.project).value().value();
  EXPECT_EQ(en.issues[0].detail, "5×100 pixels, hard for the model to learn");
  EXPECT_EQ(en.issues[1].detail, "The model thinks there is a \"person\" here (0.90), but it isn't annotated");
  EXPECT_EQ(en.suggestions.back().rfind("The model found 1 possibly missing", 0), 0u) << en.suggestions.back();

  // A report stored before findings kept their values: texts come from the values it does have,
  // a sentence without values translates, and one with values stays as it was written.
  auto old = read_file(health_report_path(p.root())).value();
  auto v = parse_json_strict(old).value();
  v.erase("advice");
  v["suggestions"] = json::array({"训练一个模型后再体检，可以自动找出漏标、错标和框画偏的地方。", "「猫」只有 1 个框"});
  // The placeholder must not come back on load, which proves that the texts are rebuilt from the
  // kind, box and score.
  for (auto& i : v["issues"]) {
    i.erase("predLabel");
    i["detail"] = "旧的说明";
  }
  // With the model's name erased, this id is the only way to the class, and its name is looked up
  // in the project.
  v["issues"][1]["predLabelId"] = 1;
  write_file_atomic(health_report_path(p.root()), dump_json(v)).value();
  auto back = load_health_report(*p.project).value().value();
  EXPECT_EQ(back.issues[0].detail, "5×100 pixels, hard for the model to learn");
  EXPECT_EQ(back.issues[1].detail, "The model thinks there is a \"猫\" here (0.90), but it isn't annotated");
  EXPECT_EQ(back.suggestions,
            (std::vector<std::string>{"Train a model, then run the health check again to find missing annotations, "
                                      "wrong labels and misplaced boxes automatically.",
                                      "「猫」只有 1 个框"}));
}

TEST(HealthCheck, AFailedWriteFailsWithIoAndDismissalsHoldAfterwards) {
  HealthProject p;
  int64_t a = p.add_image("labeled");
  p.box(a, std::nullopt, 0, 0, 50, 50);
  add_health_ignore(p.root(), {"no_label:" + std::to_string(a) + ":0,0,50,50"}).value();
  // health.json as a folder: the write fails with Io and nothing is replied.
  std::filesystem::create_directories(health_report_path(p.root()) / "x");
  auto r = run_health_check(*p.project, std::nullopt, {}, kNoProgress);
  ASSERT_FALSE(r.has_value());
  // A file cannot replace a folder that has something in it, so storing the report fails even
  // though the check itself succeeded.
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // Clears the way for the next write. The dismissal survives this removal because it is kept
  // apart from the report.
  std::filesystem::remove_all(health_report_path(p.root()));
  // Reading back works again: the dismissed finding is hidden.
  EXPECT_TRUE(run_health_check(*p.project, std::nullopt, {}, kNoProgress).value().issues.empty());
}

}  // namespace health_check_test
