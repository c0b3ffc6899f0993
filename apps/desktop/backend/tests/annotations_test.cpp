/*
 * Tests annotations from the shape rules up to the command table. The lower tests build a project
 * in a temporary folder, add image rows with plain SQL and call the store, label and keypoint
 * functions directly, then read the database back to see what was really written. The last test
 * drives the same features by command name through a Harness, with rows seeded over a second
 * connection to the project's database file. Expected messages are in Chinese, so a test that
 * switches the language has to switch it back. Row ids are often written as literals and depend on
 * the order in which rows were inserted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "annotations/annotation.hpp"
#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "annotations/prompts.hpp"
#include "annotations/store.hpp"
#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "support/db.hpp"
#include "support/unicode.hpp"

namespace annotations_test {

using namespace tagloom;
using namespace tagloom::annotations;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// Throws instead of asserting because gtest's ASSERT macros need a function returning void.
std::shared_ptr<state::Project> new_project(const TempDir& dir) {
  auto p = images::create_project_dir(dir.path(), "p", "detect");
  if (!p) throw std::runtime_error(p.error().cause);
  return *p;
}

// Adds an image row and returns its id.
int64_t add_image(state::Project& p, const std::string& path, int w, int h, const std::string& status = "todo") {
  // The hash and creation time are fixed fillers; path, size and status are what the tests vary.
  auto r = p.db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, ?2, ?3, 'h', ?4, 0)",
                        path, w, h, status);
  if (!r) throw std::runtime_error(r.error().cause);
  return p.db.last_insert_rowid();
}

// Returns the value of a single-value query and throws with the SQL text on failure, so a broken
// query is named in the test output.
template <class T>
T value(support::Db& db, const std::string& sql) {
  auto r = db.query_value<T>(sql);
  if (!r) throw std::runtime_error(sql + ": " + r.error().cause);
  return *r;
}

// Leaves score and source at their defaults; the replacement test below relies on that default
// source being "manual".
Annotation ann(std::string type, json data, std::optional<int64_t> label = std::nullopt) {
  Annotation a;
  a.type = std::move(type);
  a.data = std::move(data);
  a.label_id = label;
  return a;
}

// Success becomes an empty string, so a table can list "" for cases that pass. Failures go through
// format_error and are compared as the full user-facing message.
std::string text_of(const Status& s) { return s ? "" : format_error(s.error()); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? "" : format_error(r.error());
}

// JSON text has no infinity, so such values can reach the validator only when built in memory, as
// here.
const double kInf = std::numeric_limits<double>::infinity();

// Arrays `depth` levels deep around one number.
json nested(size_t depth) {
  json v = 1;
  // Each turn wraps the value once more: depth 0 is the bare number 1, depth 2 is [[1]].
  for (size_t i = 0; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

}  // namespace

// ---- validation ----

TEST(AnnotationValidation, ShapesAgainstA100By50Image) {
  // Coordinates may overshoot the image by one pixel on each side, so for a 100 by 50 image x runs
  // from -1 to 101 and y from -1 to 51. The box {-1, -1, 102, 52} ends exactly at 101 and 51 and
  // passes; a width of 101.5 from 0 does not.
  struct Case {
    Annotation a;
    std::string expect;  // empty: passes
  };
  // An infinite number is a format error in a box or keypoints but makes a polygon fail its
  // point-count message. A keypoint with visibility 0 may lie anywhere, which is why (500, 500, 0)
  // passes and (500, 500, 1) is refused. Mask data is free-form, yet the nesting limit still
  // applies to it, and to tags as well.
  const std::vector<Case> cases = {
      {ann("bbox", {-1, -1, 102, 52}), ""},
      {ann("bbox", {1, 2, 3, 4}), ""},
      {ann("bbox", {-1.5, 0, 10, 10}), "矩形框超出了图片范围"},
      {ann("bbox", {0, -1.01, 10, 10}), "矩形框超出了图片范围"},
      {ann("bbox", {0, 0, 101.5, 10}), "矩形框超出了图片范围"},
      {ann("bbox", {0, 0, 10, 51.01}), "矩形框超出了图片范围"},
      {ann("bbox", {0, 0, 10, 0}), "矩形框超出了图片范围"},
      {ann("bbox", {0, 0, -3, 5}), "矩形框超出了图片范围"},
      {ann("bbox", {0, 0, 10}), "矩形框数据格式不对"},
      {ann("bbox", {0, "0", 10, 10}), "矩形框数据格式不对"},
      {ann("bbox", {{"x", 0}}), "矩形框数据格式不对"},
      {ann("bbox", {0, 0, kInf, 10}), "矩形框数据格式不对"},
      {ann("polygon", {0, 0, 10, 0, 101, 51}), ""},
      {ann("polygon", {0, 0, 10, 0}), "多边形至少要有 3 个点"},
      {ann("polygon", {0, 0, 10, 0, 5, 5, 7}), "多边形至少要有 3 个点"},
      {ann("polygon", {0, 0, 10, 0, 5, kInf}), "多边形至少要有 3 个点"},
      {ann("polygon", {0, 0, 10, 0, 101.01, 0}), "多边形超出了图片范围"},
      {ann("polygon", {0, 0, 10, 0, 5, -1.5}), "多边形超出了图片范围"},
      {ann("polygon", {0, 0, "a", 0, 5, 5}), "多边形数据格式不对"},
      {ann("polygon", "0,0"), "多边形数据格式不对"},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", json::array()}}), ""},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", {500, 500, 0, 5, 5, 2.0}}, {"extra", 1}}), ""},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", {500, 500, 1}}}), "关键点超出了图片范围"},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", {10, 10, 3}}}), "关键点可见性只能是 0、1、2"},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", {500, 500, 1.5}}}), "关键点可见性只能是 0、1、2"},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", {1, 2, 1, 3, 4}}}), "关键点数据格式不对"},
      {ann("keypoints", {{"kpts", json::array()}}), "关键点数据格式不对"},
      {ann("keypoints", {{"box", {0, 0, 10, 10}}, {"kpts", {1, kInf, 1}}}), "关键点数据格式不对"},
      {ann("keypoints", {{"box", {0, 0, 0, 10}}, {"kpts", json::array()}}), "关键点目标的框超出了图片范围"},
      {ann("keypoints", {{"box", {95, 0, 10, 10}}, {"kpts", json::array()}}), "关键点目标的框超出了图片范围"},
      {ann("tag", "anything", 3), ""},
      {ann("tag", json::array()), "分类标签缺少类别"},
      {ann("mask", "whatever"), ""},
      {ann("mask", nested(kMaxJsonDepth)), ""},
      {ann("mask", nested(kMaxJsonDepth + 1)), "JSON 解析错误：nesting deeper than 256 levels"},
      {ann("tag", nested(300), 3), "JSON 解析错误：nesting deeper than 256 levels"},
      {ann("BBox", {0, 0, 1, 1}), "不支持的标注类型：BBox"},
      {ann("box", {0, 0, 1, 1}), "不支持的标注类型：box"},
  };
  for (const auto& c : cases) {
    // The arguments are width, then height; swapping them would change which boxes fit.
    EXPECT_EQ(text_of(validate_annotation(c.a, 100, 50)), c.expect) << c.a.type << " " << dump_json(c.a.data);
  }
}

// Decoding checks only form: type "x" decodes here and is left for validate_annotation to refuse.
// The array form is read as labelId, type, data, score, source, and the last two may be left out,
// so lengths 2 and 6 fail while 3 and 5 pass.
TEST(AnnotationDecoding, ObjectAndArrayForms) {
  struct Case {
    std::string input;
    std::string error;  // a piece of the message; empty: decodes
  };
  // 9223372036854775808 is one more than the largest int64, so it must be refused rather than
  // wrapped to a negative id.
  const std::vector<Case> cases = {
      {R"({"type":"bbox","data":[1,2,3,4]})", ""},
      {R"({"type":"x","data":null,"other":5})", ""},
      {R"({"type":"bbox","data":[],"labelId":2.5})", "expected i64"},
      {R"({"type":"bbox","data":[],"labelId":9223372036854775808})", "expected i64"},
      {R"({"type":"bbox","data":[],"source":null})", "expected a string"},
      {R"({"type":"bbox","data":[],"score":"high"})", "expected f64"},
      {R"({"data":[]})", "missing field `type`"},
      {R"({"type":"bbox"})", "missing field `data`"},
      {R"({"type":5,"labelId":"x","data":[]})", "invalid type: string \"x\", expected i64"},  // labelId comes first
      {R"("bbox")", "expected struct Annotation"},
      {R"([3,"bbox",[10,10,20,20]])", ""},
      {R"([null,"tag",[],0.5,"model"])", ""},
      {R"([3,"bbox"])", "invalid length 2"},
      {R"([3,"bbox",[],1,"m",6])", "invalid length 6"},
  };
  for (const auto& c : cases) {
    auto r = decode_annotation(*parse_json_strict(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which a successful
      // result does not hold.
      ASSERT_FALSE(r) << c.input;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.input << " -> " << r.error();
    }
  }
  // An integer score becomes a double, and the absent source and label fall back to "manual" and
  // null.
  auto a = *decode_annotation(*parse_json_strict(R"({"type":"bbox","data":[1,2,3,4],"score":1})"));
  EXPECT_EQ(a.score, 1.0);
  EXPECT_EQ(a.source, "manual");
  EXPECT_EQ(a.label_id, std::nullopt);
  auto arr = *decode_annotation(*parse_json_strict(R"([3,"bbox",[10,10,20,20]])"));
  EXPECT_EQ(arr.label_id, 3);
  // Writing always names the keys, also for input that came as an array, and an absent score is
  // written as null.
  EXPECT_EQ(dump_json(annotation_to_json(arr)), R"({"labelId":3,"type":"bbox","data":[10,10,20,20],"score":null,"source":"manual"})");
}

// ---- store ----

TEST(AnnotationStore, SaveMovesStatusBetweenTodoAndLabeledOnly) {
  TempDir dir;
  auto p = new_project(dir);
  struct Case {
    std::string before;
    size_t count;
    std::string after;
  };
  const std::vector<Case> cases = {{"todo", 1, "labeled"}, {"todo", 0, "todo"},         {"labeled", 0, "todo"},
                                   {"labeled", 2, "labeled"}, {"reviewed", 0, "reviewed"}, {"skipped", 1, "skipped"},
                                   {"odd", 1, "odd"}};
  for (const auto& c : cases) {
    int64_t id = add_image(*p, "img-" + c.before + std::to_string(c.count), 100, 100, c.before);
    // Makes count copies of one valid box, so a refusal by validation can't get mixed up with the
    // status result.
    std::vector<Annotation> list(c.count, ann("bbox", {1, 1, 5, 5}));
    auto st = replace_annotations(*p, id, list);
    ASSERT_TRUE(st) << st.error().cause;
    EXPECT_EQ(*st, c.after) << c.before << "/" << c.count;
    EXPECT_EQ(read_image_annotations(*p, id)->annotations.size(), c.count);
  }
  // The image is looked up even when there is nothing to insert, so an empty save to an unknown id
  // still fails.
  EXPECT_EQ(text_of(replace_annotations(*p, 999, {})), "图片不存在：999");
}

TEST(AnnotationStore, OneFailingAnnotationWritesNothing) {
  TempDir dir;
  auto p = new_project(dir);
  // Inserted by hand so that label 1 is known to exist and 42 and -1 are known not to.
  ASSERT_TRUE(p->db.execute("INSERT INTO labels (id, name, color) VALUES (1, 'cat', '#000')"));
  int64_t id = add_image(*p, "a.jpg", 100, 50);
  // Leaves one good row behind, which the refused saves below must not touch.
  ASSERT_EQ(*replace_annotations(*p, id, {ann("bbox", {1, 1, 5, 5}, 1)}), "labeled");
  int64_t before = value<int64_t>(p->db, "SELECT MAX(id) FROM annotations");

  // Refused by validation: the message is the second annotation's.
  auto bad = replace_annotations(*p, id, {ann("bbox", {0, 0, 1, 1}), ann("polygon", {0, 0, 1, 1})});
  EXPECT_EQ(text_of(bad), "多边形至少要有 3 个点");
  // Refused by the database's foreign key: a label that does not exist, third in the list, or a
  // negative one.
  for (int64_t missing : {int64_t(42), int64_t(-1)}) {
    // The first two entries are valid, so the failure comes after earlier work in the same save
    // and the whole of it has to be rolled back.
    auto fk = replace_annotations(*p, id, {ann("bbox", {0, 0, 1, 1}), ann("tag", {}, 1), ann("tag", {}, missing)});
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error().kind, ErrorKind::Database);
    EXPECT_EQ(text_of(fk).rfind("数据库错误：", 0), 0u) << text_of(fk);
    // A transaction left open would keep the partial write pending and make the next BEGIN on this
    // connection fail.
    EXPECT_FALSE(p->db.in_transaction());
    auto model = replace_model_annotations(*p, id, {ann("bbox", {0, 0, 1, 1}, missing)});
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, ErrorKind::Database);
    EXPECT_FALSE(p->db.in_transaction());
  }
  // Count and highest id are both unchanged, so the old row was neither removed nor joined by a
  // new one.
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM annotations"), 1);
  EXPECT_EQ(value<int64_t>(p->db, "SELECT MAX(id) FROM annotations"), before);

  ASSERT_EQ(*replace_annotations(*p, id, {}), "todo");
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM annotations"), 0);
}

TEST(AnnotationStore, ReadBackNamesRowsAndModelReplacement) {
  TempDir dir;
  auto p = new_project(dir);
  // Both kinds of slash separate folders, whatever platform the test runs on. This image gets id 1
  // and the next one id 2; the SQL and JSON below rely on that.
  int64_t win = add_image(*p, "C:\\data\\cats\\tom.jpg", 10, 10);
  int64_t rel = add_image(*p, "images/jerry.png", 10, 10);
  EXPECT_EQ(read_image_annotations(*p, win)->name, "tom.jpg");
  EXPECT_EQ(read_image_annotations(*p, rel)->name, "jerry.png");
  EXPECT_EQ(image_display_name("plain"), "plain");

  // Written past the store to get data that is not JSON. Reading must still return the row, with
  // null data, instead of failing the whole image.
  ASSERT_TRUE(p->db.execute("INSERT INTO annotations (image_id, type, data_json, score, source, created_at, updated_at) "
                            "VALUES (?1, 'mask', 'not json', 3, 'sam', 0, 0)",
                            rel));
  auto img = *read_image_annotations(*p, rel);
  ASSERT_EQ(img.annotations.size(), 1u);
  EXPECT_TRUE(img.annotations[0].data.is_null());
  EXPECT_EQ(img.annotations[0].score, 3.0);
  EXPECT_EQ(dump_json(image_annotations_to_json(img)),
            R"({"id":2,"name":"jerry.png","width":10,"height":10,"status":"todo","annotations":[{"labelId":null,"type":"mask","data":null,"score":3.0,"source":"sam"}]})");

  auto manual = ann("bbox", {0, 0, 1, 1});
  auto model = ann("bbox", {0, 0, 2, 2});
  model.source = "model";
  // Two manual and three model rows go in. The model replacement then swaps the three for four and
  // leaves the manual two, giving the counts 2 and 4.
  ASSERT_TRUE(replace_annotations(*p, win, {manual, model, manual, model, model}));
  ASSERT_TRUE(replace_model_annotations(*p, win, {model, model, model, model}));
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM annotations WHERE image_id = 1 AND source = 'manual'"), 2);
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM annotations WHERE image_id = 1 AND source = 'model'"), 4);
  EXPECT_EQ(value<std::string>(p->db, "SELECT status FROM images WHERE id = 1"), "labeled");
  EXPECT_FALSE(replace_model_annotations(*p, 999, {model}));  // foreign key
}

TEST(AnnotationStore, StatusChangesSubmitAndIdLists) {
  TempDir dir;
  auto p = new_project(dir);
  int64_t a = add_image(*p, "a", 10, 10, "labeled");
  int64_t b = add_image(*p, "b", 10, 10, "todo");
  int64_t c = add_image(*p, "c", 10, 10, "reviewed");
  // Images 2 and 3 get a reject reason, and images 1 and 2 are assigned to member 7; the lists
  // further down are built on these two sets.
  ASSERT_TRUE(p->db.exec_batch("UPDATE images SET reject_reason = 'blurry' WHERE id IN (2, 3);"
                               "UPDATE images SET assignee = 7 WHERE id IN (1, 2);"));

  // Status names are matched with their exact case, so "Skipped" is unknown while "skipped" is
  // accepted.
  EXPECT_EQ(text_of(change_image_status(*p, a, "Skipped")), "不支持的状态：Skipped");
  EXPECT_EQ(text_of(change_image_status(*p, 99, "todo")), "图片不存在：99");
  ASSERT_TRUE(change_image_status(*p, a, "skipped"));
  EXPECT_EQ(value<std::string>(p->db, "SELECT status FROM images WHERE id = 1"), "skipped");

  EXPECT_EQ(*submit_image(*p, 0, c), "reviewed");
  // In SQL, joining NULL with || gives NULL, so ":0" shows that the reason was cleared to an empty
  // string and that member 0 was recorded as a value.
  EXPECT_EQ(value<std::string>(p->db, "SELECT reject_reason || ':' || labeled_by FROM images WHERE id = 3"), ":0");
  EXPECT_EQ(*submit_image(*p, 5, b), "todo");
  EXPECT_EQ(value<std::string>(p->db, "SELECT action || ':' || objects FROM activity ORDER BY id DESC LIMIT 1"), "submit:0");

  using Ids = std::vector<int64_t>;
  // No filter, "all" and an empty string mean the same thing. A filter that matches no status,
  // such as "Reviewed", gives an empty list rather than an error.
  EXPECT_EQ(*list_image_ids(*p, std::nullopt), (Ids{1, 2, 3}));
  EXPECT_EQ(*list_image_ids(*p, "all"), (Ids{1, 2, 3}));
  EXPECT_EQ(*list_image_ids(*p, ""), (Ids{1, 2, 3}));
  EXPECT_EQ(*list_image_ids(*p, "reviewed"), (Ids{3}));
  EXPECT_EQ(*list_image_ids(*p, "Reviewed"), Ids{});
  ASSERT_TRUE(p->db.execute("UPDATE images SET reject_reason = 'again' WHERE id = 2"));
  EXPECT_EQ(*list_image_ids(*p, "rejected"), (Ids{2}));

  // An annotator is shown only images assigned to them, here 1 and 2, while a reviewer gets the
  // full list.
  team::Member annotator{7, "a", "annotator"};
  team::Member reviewer{8, "r", "reviewer"};
  EXPECT_EQ(*query_member_image_ids(*p, annotator, "rejected"), (Ids{2}));
  EXPECT_EQ(*query_member_image_ids(*p, annotator, std::nullopt), (Ids{1, 2}));
  EXPECT_EQ(*query_member_image_ids(*p, reviewer, ""), (Ids{1, 2, 3}));
  // Unlike list_image_ids, the member query reports an unknown filter as an error.
  EXPECT_EQ(text_of(query_member_image_ids(*p, reviewer, "todo' OR 1=1 --")), "筛选条件不对");
}

// ---- labels ----

TEST(Labels, NameRulesCountInCodePoints) {
  TempDir dir;
  auto p = new_project(dir);
  std::string forty, forty_one;
  // Forty of these characters take 120 bytes, so a limit counted in bytes would wrongly refuse the
  // name.
  for (int i = 0; i < 40; ++i) forty += "猫";
  forty_one = forty + "猫";
  struct Case {
    std::string name, expect;
  };
  // Trimming comes before the control-character check, so "\ta b\n" passes as "a b". The delete
  // character is not whitespace, so it is refused even at the end of a name.
  const std::vector<Case> cases = {
      {forty, forty}, {forty_one, "类别名不能超过 40 个字"}, {"  person  ", "person"},
      {"　 \t", "类别名不能为空"}, {"", "类别名不能为空"},
      // line breaks and other controls would split a one-name-per-line file; at the ends they are trimmed
      {"a\nb", "类别名不能包含换行等控制字符"}, {"a\tb", "类别名不能包含换行等控制字符"},
      {"a\u0085b", "类别名不能包含换行等控制字符"}, {"a\u2028b", "类别名不能包含换行等控制字符"},
      {"a\x7f", "类别名不能包含换行等控制字符"}, {"\ta b\n", "a b"}};
  for (const auto& c : cases) {
    auto r = validate_label_name(c.name);
    EXPECT_EQ(r ? *r : format_error(r.error()), c.expect);
  }
  auto person = insert_label(*p, "  person  ", "#aabbcc");
  ASSERT_TRUE(person);
  EXPECT_EQ(dump_json(label_to_json(*person)),
            R"({"id":1,"name":"person","color":"#aabbcc","count":0,"prompt":"","description":""})");
  // Uniqueness is tested on the trimmed name, but with case: "Person" is accepted next to
  // "person".
  EXPECT_EQ(text_of(insert_label(*p, " person", "#000000")), "类别「person」已存在");
  EXPECT_TRUE(insert_label(*p, "Person", "#000000"));
  EXPECT_EQ(insert_label(*p, "安全帽", "#000000")->prompt, "helmet");
  // The refused duplicate used up no position, so the three stored labels are numbered without a
  // gap.
  EXPECT_EQ(value<std::string>(p->db, "SELECT group_concat(sort, ',') FROM (SELECT sort FROM labels ORDER BY id)"), "1,2,3");
}

TEST(Labels, ModifyDescriptionAndCounts) {
  TempDir dir;
  auto p = new_project(dir);
  auto cat = *insert_label(*p, "猫", "#111111");
  auto dog = *insert_label(*p, "狗", "#222222");
  EXPECT_EQ(text_of(modify_label(*p, 99, "x", "#000000", std::nullopt)), "类别不存在");
  // Renaming onto another label's name is refused, but saving a label under its own name, as two
  // lines further down, is not a duplicate.
  EXPECT_EQ(text_of(modify_label(*p, cat.id, "狗", "#000000", std::nullopt)), "类别「狗」已存在");
  EXPECT_EQ(read_labels(*p)->at(0).name, "猫");
  ASSERT_TRUE(modify_label(*p, cat.id, "猫", "#999999", std::nullopt));
  EXPECT_EQ(read_labels(*p)->at(0).prompt, "cat");  // kept
  // The three prompt cases differ: no value keeps the stored prompt, text is trimmed and cut to
  // 120 characters, and blank text clears it.
  std::string long_prompt(200, 'p');
  ASSERT_TRUE(modify_label(*p, cat.id, "猫", "#999999", "  " + long_prompt));
  EXPECT_EQ(read_labels(*p)->at(0).prompt, std::string(120, 'p'));
  ASSERT_TRUE(modify_label(*p, cat.id, "猫", "#999999", "   "));
  EXPECT_EQ(read_labels(*p)->at(0).prompt, "");

  std::string desc;
  for (int i = 0; i < 600; ++i) desc += "描";
  ASSERT_TRUE(set_label_description(*p, dog.id, desc));
  // Counted in characters: the 500 that remain take 1500 bytes.
  EXPECT_EQ(char_count(read_labels(*p)->at(1).description), 500u);
  EXPECT_EQ(text_of(set_label_description(*p, 99, "x")), "类别不存在");

  int64_t img = add_image(*p, "a", 10, 10);
  auto model = ann("bbox", {0, 0, 1, 1}, dog.id);
  model.source = "model";
  // The dog label is used by one manual and two model boxes and the cat label by one tag, so count
  // covers both sources and different types.
  ASSERT_TRUE(replace_annotations(*p, img, {ann("bbox", {0, 0, 1, 1}, dog.id), model, model, ann("tag", {}, cat.id)}));
  auto labels = *read_labels(*p);
  EXPECT_EQ(labels[0].count, 1);
  EXPECT_EQ(labels[1].count, 3);
}

TEST(Labels, EnsureLabelsColoursByPositionAndTrimsBeforeLookup) {
  TempDir dir;
  auto p = new_project(dir);
  // The result has one id for each name given, in the same order, so a repeated name gets the same
  // id twice.
  auto ids = *ensure_labels(*p, {"cat", "dog", "cat"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[2]);
  auto labels = *read_labels(*p);
  EXPECT_EQ(labels[0].color, "#3d8bfd");
  EXPECT_EQ(labels[1].color, "#e5534b");

  // Colours go by position in this call, not by the number of labels in the project. "bird" is the
  // third label but at index 1, so it gets the second colour; "seventh" at index 6 wraps round to
  // the first.
  auto more = *ensure_labels(*p, {"dog", "bird", " cat", "a", "b", "c", "seventh"});
  EXPECT_EQ(more[0], ids[1]);
  EXPECT_EQ(more[2], ids[0]);  // " cat" is the label "cat"
  labels = *read_labels(*p);
  EXPECT_EQ(labels[2].name, "bird");
  EXPECT_EQ(labels[2].color, "#e5534b");
  EXPECT_EQ(labels.back().name, "seventh");
  EXPECT_EQ(labels.back().color, "#3d8bfd");
  EXPECT_EQ(text_of(ensure_labels(*p, {"ok", "  "})), "类别名不能为空");
  EXPECT_EQ(read_labels(*p)->back().name, "ok");  // labels made before the failure stay
}

TEST(Labels, RemapDropsClassesWithoutIdsAndNonFiniteOnes) {
  training::ModelPrediction pred;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first value is the class and the second is x. Using the same number for both lets the
  // checks tell which boxes survived.
  for (double c : {0.0, 1.9, 2.0, -3.0, nan, kInf, 1e300}) pred.boxes.push_back({c, c, 0, 1, 1, 0.5});
  pred.polygons = {{{1, 2, 3}, 1, 0.1}, {{4}, 2, 0.2}, {{5}, 0, 0.3}};
  pred.tags = {{5, 0.1}, {0, 0.2}};
  pred.poses = {{{1, 1, 2}, 0, 0, 1, 1, 1, 0.9}};
  // Class 0 maps to 10 and class 1 to 20. Classes 2 and 1e300 have no id, and NaN and infinity
  // can't be turned into an index, so those boxes go; 0.0, 1.9 and -3.0 remain.
  auto d = remap_prediction_labels(std::move(pred), {10, 20});
  ASSERT_EQ(d.boxes.size(), 3u);
  EXPECT_EQ(d.boxes[0].label_id, 10);
  EXPECT_EQ(d.boxes[1].label_id, 20);  // 1.9 truncates to 1
  EXPECT_EQ(d.boxes[2].label_id, 10);  // negative gives 0
  EXPECT_EQ(d.boxes[2].x, -3.0);
  ASSERT_EQ(d.polygons.size(), 2u);
  EXPECT_EQ(d.polygons[0].points, (std::vector<double>{1, 2, 3}));
  // The polygon of class 2 in the middle was dropped, so the one of class 0 moves up to index 1.
  EXPECT_EQ(d.polygons[1].label_id, 10);
  ASSERT_EQ(d.tags.size(), 1u);
  EXPECT_EQ(d.poses[0].label_id, 20);
  auto empty = remap_prediction_labels({}, {});
  EXPECT_TRUE(empty.boxes.empty() && empty.polygons.empty() && empty.tags.empty() && empty.poses.empty());
}

TEST(Labels, PromptSuggestion) {
  // Known words are also found inside longer names, and the more specific one wins: a name
  // containing the word for electric bicycle does not become plain "bicycle". The order within the
  // name doesn't matter, as helmet and vest give "reflective vest" either way round. "人" matches
  // as a whole name, while "狗狗" and "黑狗" get no suggestion. Latin text adds none either.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"人", "person"},
      {"狗狗", std::nullopt},
      {"黑狗", std::nullopt},
      {" \t安全帽　", "helmet"},
      {"未戴安全帽的工人", "head without helmet"},
      {"工人抽烟", "person smoking"},
      {"安全帽反光衣", "reflective vest"},
      {"反光衣安全帽", "reflective vest"},
      {"小孩玩手机", "person using phone"},
      {"红色电动自行车", "electric bicycle"},
      {"蓝色共享单车", "bicycle"},
      {"香烟头", "cigarette butt"},
      {"Person", std::nullopt},
      {"widget", std::nullopt},
      {"person安全帽", "helmet"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [name, prompt] : cases) EXPECT_EQ(suggest_prompt(name), prompt) << name;
}

// ---- keypoint template ----

TEST(KeypointTemplate, BuiltInIsStoredOnFirstRead) {
  TempDir dir;
  auto p = new_project(dir);
  // Reading is what creates the row: a new project has no template until this call stores the
  // built-in one.
  auto t = *load_keypoint_template(*p);
  EXPECT_EQ(t.name, "COCO 人体 17 点");
  EXPECT_EQ(t.points.size(), 17u);
  EXPECT_EQ(t.skeleton.size(), 19u);
  EXPECT_EQ(value<std::string>(p->db, "SELECT points_json FROM keypoint_templates"),
            R"(["鼻子","左眼","右眼","左耳","右耳","左肩","右肩","左肘","右肘","左腕","右腕","左髋","右髋","左膝","右膝","左踝","右踝"])");
  EXPECT_EQ(value<std::string>(p->db, "SELECT skeleton_json FROM keypoint_templates"),
            "[[15,13],[13,11],[16,14],[14,12],[11,12],[5,11],[6,12],[5,6],[5,7],[6,8],[7,9],[8,10],[1,2],[0,1],[0,2],[1,3],[2,4],[3,5],[4,6]]");
  // The second read returns the stored row and must not insert another.
  EXPECT_EQ(*load_keypoint_template(*p), t);
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM keypoint_templates"), 1);
  // Points and skeleton are parsed separately, so damaged points read as an empty list while the
  // 19 lines survive.
  ASSERT_TRUE(p->db.execute("UPDATE keypoint_templates SET points_json = 'oops'"));
  auto broken = *load_keypoint_template(*p);
  EXPECT_TRUE(broken.points.empty());
  EXPECT_EQ(broken.skeleton.size(), 19u);
}

// In English a new project's template is stored with English names (they are shown and exported
// as the project's own); one stored earlier keeps its names when the language changes.
TEST(KeypointTemplate, BuiltInIsNamedInTheInterfaceLanguage) {
  TempDir dir;
  auto zh = new_project(dir);
  // This project must be read before the language changes, since the names are fixed at the moment
  // the template is first stored.
  ASSERT_TRUE(load_keypoint_template(*zh));
  TempDir other;
  i18n::set_language("en");
  auto en = new_project(other);
  auto t = load_keypoint_template(*en);
  auto kept = load_keypoint_template(*zh);
  // The language is shared by the whole process. It is set back before the first ASSERT, because a
  // failure there would end the test and leave English on for the tests that follow.
  i18n::set_language("zh");
  ASSERT_TRUE(t && kept);
  EXPECT_EQ(t->name, "COCO human 17 points");
  EXPECT_EQ(t->points.front(), "Nose");
  EXPECT_EQ(t->points.back(), "Right ankle");
  EXPECT_EQ(kept->points.front(), "鼻子");
}

TEST(KeypointTemplate, LimitsAndSkeletonFollowsDroppedPoints) {
  TempDir dir;
  auto p = new_project(dir);
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("p" + std::to_string(i));
  auto hundred_one = hundred;
  hundred_one.push_back("x");
  struct Case {
    Template t;
    std::string expect;
  };
  // Blank names are dropped first, then the count is checked, then the lines. A line needs two
  // different points that exist, so {1, 1} and {0, 2} over two points fail. Repeated and reversed
  // lines are accepted.
  const std::vector<Case> cases = {
      {{"t", {}, {}}, "至少要有 1 个关键点"},
      {{"t", {" ", "　"}, {}}, "至少要有 1 个关键点"},
      {{"t", hundred_one, {}}, "关键点最多 100 个"},
      {{"t", {"a", "b"}, {{1, 1}}}, "骨架连线里有不存在的点"},
      {{"t", {"a", "b"}, {{0, 2}}}, "骨架连线里有不存在的点"},
      {{"t", {"a", "  ", "c"}, {{0, 1}}}, "骨架连线里有不存在的点"},  // a line to a dropped point
      {{"t", hundred, {}}, ""},
      {{"t", {"a", "b"}, {{0, 1}, {0, 1}, {1, 0}}}, ""},
  };
  // The cases share one project. That works because it has no keypoint annotations, so an accepted
  // template may be followed by one with another number of points.
  for (const auto& c : cases) EXPECT_EQ(text_of(replace_keypoint_template(*p, c.t)), c.expect) << c.t.points.size();

  // Line indices refer to the list as it was passed in, blanks included; dropping the blank at
  // index 1 shifts the later points down.
  ASSERT_TRUE(replace_keypoint_template(*p, {"  手  ", {"a", " ", " c "}, {{0, 2}}}));
  auto t = *load_keypoint_template(*p);
  EXPECT_EQ(t.name, "手");
  EXPECT_EQ(t.points, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(t.skeleton, (std::vector<std::array<uint64_t, 2>>{{0, 1}}));  // [0,2] followed "c" to index 1
  // A blank template name is replaced by a default instead of being refused.
  ASSERT_TRUE(replace_keypoint_template(*p, {"   ", {"a"}, {}}));
  EXPECT_EQ(load_keypoint_template(*p)->name, "自定义");
}

TEST(KeypointTemplate, PointCountIsFrozenWhileKeypointAnnotationsExist) {
  TempDir dir;
  auto p = new_project(dir);
  int64_t img = add_image(*p, "a", 100, 100);
  json kp = {{"box", {0, 0, 10, 10}}, {"kpts", json::array()}};
  // Five annotations with no points in them: the freeze counts annotations, and this is the 5 in
  // the message below.
  ASSERT_TRUE(replace_annotations(*p, img, std::vector<Annotation>(5, ann("keypoints", kp))));
  // No template row yet: the built-in one counts as the current 17 points.
  std::vector<std::string> eighteen(18, "n"), seventeen(17, "m");
  EXPECT_EQ(text_of(replace_keypoint_template(*p, {"t", eighteen, {}})),
            "已经有 5 个关键点标注，不能把点数从 17 改成 18。只能改点的名字和连线");
  EXPECT_EQ(load_keypoint_template(*p)->name, "COCO 人体 17 点");  // nothing replaced
  // With the count still at 17, names and lines may change freely; 16 is the last valid index.
  ASSERT_TRUE(replace_keypoint_template(*p, {"t", seventeen, {{0, 16}}}));
  EXPECT_EQ(value<int64_t>(p->db, "SELECT COUNT(*) FROM keypoint_templates"), 1);
  // Once the last keypoint annotation is gone, the count may change again.
  ASSERT_TRUE(replace_annotations(*p, img, {}));
  ASSERT_TRUE(replace_keypoint_template(*p, {"t", eighteen, {}}));
  EXPECT_EQ(load_keypoint_template(*p)->points.size(), 18u);
}

TEST(KeypointTemplate, ArgumentDecoding) {
  // Indices must be non-negative integers, so 1.0 is refused although its value is whole. Whether
  // a line's points exist is not checked at this stage: [0,1] with a single point decodes, and
  // replace_keypoint_template is what refuses it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"t","points":["a"],"skeleton":[[0,1]],"x":1})", ""},
      {R"(["t",["a"],[]])", ""},
      {R"({"name":"t","points":["a"]})", "missing field `skeleton`"},
      {R"({"points":["a"]})", "missing field `name`"},
      {R"({"name":"t","points":["a"],"skeleton":[[1.0,2]]})", "expected u64"},
      {R"({"name":"t","points":["a"],"skeleton":[[-1,2]]})", "expected u64"},
      {R"({"name":"t","points":["a"],"skeleton":[[1,2,3]]})", "invalid length 3"},
      {R"({"name":"t","points":[1],"skeleton":[]})", "expected a string"},
  };
  for (const auto& [input, err] : cases) {
    auto r = decode_template(*parse_json_strict(input));
    if (err.empty()) {
      EXPECT_TRUE(r) << input;
    } else {
      ASSERT_FALSE(r) << input;
      EXPECT_NE(r.error().find(err), std::string::npos) << input << " -> " << r.error();
    }
  }
}

// ---- through the harness ----

namespace {
// Adds image rows to a project folder through a connection of its own.
void seed_images(const fs::path& folder, const std::string& sql) {
  // The harness has the project open at the same time; this second connection closes when the
  // function returns. A failed ASSERT here leaves only this helper, and the calling test goes on.
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec_batch(sql.c_str())) << sql;
}
}  // namespace

TEST(AnnotationCommands, LabelsAnnotationsAndStatusThroughTheTable) {
  TempDir home;
  Harness h(home.path());
  // Project commands must answer with an error rather than crash before a project has been opened.
  EXPECT_EQ(h.error("list_labels"), "还没有打开项目");
  auto info = h.ok("create_project", {{"parent", home.path().string()}, {"name", "P"}, {"task", "pose"}});
  fs::path folder = info["path"].get<std::string>();
  seed_images(folder, "INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES "
                      "(1,'images/a.jpg',100,50,'h','todo',0),(2,'images/b.jpg',100,50,'h','reviewed',0),"
                      "(3,'images/c.jpg',100,50,'h','labeled',0);");

  EXPECT_EQ(h.ok("list_labels"), json::array());
  // The reply already shows the trimmed name and the prompt suggested from it.
  auto forklift = h.ok("add_label", {{"name", "  叉车 "}, {"color", "#e5534b"}});
  EXPECT_EQ(dump_json(forklift), R"({"id":1,"name":"叉车","color":"#e5534b","count":0,"prompt":"forklift","description":""})");
  EXPECT_EQ(h.error("add_label", {{"name", "叉车"}, {"color", "#000000"}}), "类别「叉车」已存在");
  // A name without a known prompt. With the forklift label already filled, fill_label_prompts
  // below has nothing to fill and returns 0.
  h.ok("add_label", {{"name", "widget"}, {"color", "#111111"}});
  EXPECT_TRUE(h.ok("update_label", {{"id", 1}, {"name", "叉车"}, {"color", "#2A2B2C"}, {"description", "黄色"}}).is_null());
  EXPECT_EQ(h.error("update_label", {{"id", 9}, {"name", "x"}, {"color", "#000000"}, {"description", "d"}}), "类别不存在");
  // A colour reaches the page as a style value: "#rrggbb" only, from the window or a member.
  for (const char* bad : {"red;background:url(http://x/)", "red", "#fff", "#12345g", "#1234567", " #123456", ""}) {
    // Adds the colour under test to failure messages, since both checks in the loop expect the
    // same text.
    SCOPED_TRACE(bad);
    EXPECT_EQ(h.error("add_label", {{"name", "odd"}, {"color", bad}}), "类别颜色要写成 #rrggbb");
    EXPECT_EQ(h.error("update_label", {{"id", 1}, {"name", "叉车"}, {"color", bad}}), "类别颜色要写成 #rrggbb");
  }
  // The refused updates changed nothing, and the accepted colour keeps its upper-case letters.
  EXPECT_EQ(h.ok("list_labels")[0]["color"], "#2A2B2C");
  EXPECT_EQ(h.ok("list_labels").size(), 2u);
  EXPECT_EQ(h.ok("fill_label_prompts"), 0);

  // One annotation of each type. Keypoints and mask are sent without a label, which only the tag
  // type requires.
  json all = json::array({
      {{"labelId", 1}, {"type", "bbox"}, {"data", {1, 1, 10, 10}}},
      {{"labelId", 2}, {"type", "polygon"}, {"data", {0, 0, 10, 0, 10, 10}}, {"score", 0.5}, {"source", "model"}},
      {{"type", "keypoints"}, {"data", {{"box", {0, 0, 10, 10}}, {"kpts", {1, 1, 2}}}}},
      {{"labelId", 1}, {"type", "tag"}, {"data", json::array()}},
      {{"type", "mask"}, {"data", {{"rle", "xyz"}}}},
  });
  EXPECT_EQ(h.ok("save_annotations", {{"imageId", 1}, {"annotations", all}}), "labeled");
  auto loaded = h.ok("load_annotations", {{"imageId", 1}});
  EXPECT_EQ(loaded["name"], "a.jpg");
  EXPECT_EQ(loaded["status"], "labeled");
  ASSERT_EQ(loaded["annotations"].size(), 5u);
  EXPECT_EQ(dump_json(loaded["annotations"][1]),
            R"({"labelId":2,"type":"polygon","data":[0,0,10,0,10,10],"score":0.5,"source":"model"})");
  EXPECT_EQ(loaded["annotations"][2]["labelId"], nullptr);
  EXPECT_EQ(loaded["annotations"][4]["data"]["rle"], "xyz");

  // Bad shapes are refused with their message and nothing changes.
  json bad = all;
  // The right edge is 90 + 12 = 102, one pixel beyond the 101 allowed. It comes after five valid
  // entries, so the refusal has to cover the whole list.
  bad.push_back({{"type", "bbox"}, {"data", {90, 0, 12, 10}}});
  EXPECT_EQ(h.error("save_annotations", {{"imageId", 1}, {"annotations", bad}}), "矩形框超出了图片范围");
  EXPECT_EQ(h.error("append_annotation", {{"imageId", 1}, {"annotation", {{"type", "tag"}, {"data", 1}}}}), "分类标签缺少类别");
  EXPECT_EQ(h.ok("load_annotations", {{"imageId", 1}})["annotations"], loaded["annotations"]);
  // Decoding errors are wrapped with the argument and command name, unlike the plain messages of
  // validation.
  EXPECT_EQ(h.error("append_annotation", {{"imageId", 1}, {"annotation", {{"type", "bbox"}, {"data", {}}, {"labelId", 2.5}}}}),
            "invalid args `annotation` for command `append_annotation`: invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(h.error("save_annotations", {{"imageId", 1}, {"annotations", json::array({"x"})}}),
            "invalid args `annotations` for command `save_annotations`: invalid type: string \"x\", expected struct Annotation");

  // The array form also works through the command table, and appending leaves a reviewed image
  // reviewed.
  EXPECT_EQ(h.ok("append_annotation", {{"imageId", 2}, {"annotation", json::array({1, "bbox", {10, 10, 20, 20}})}}), "reviewed");
  EXPECT_EQ(h.ok("save_annotations", {{"imageId", 3}, {"annotations", json::array()}}), "todo");
  h.ok("set_language", {{"lang", "en"}});
  EXPECT_EQ(h.error("load_annotations", {{"imageId", 77}}), "Image not found: 77");
  // Switched back because the messages compared below are in Chinese.
  h.ok("set_language", {{"lang", "zh"}});

  // Deleting a label takes its annotations and resets "labeled" images left empty.
  seed_images(folder, "INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES "
                      "(4,'d',100,50,'h','todo',0),(5,'e',100,50,'h','labeled',0);");
  EXPECT_EQ(h.ok("save_annotations", {{"imageId", 4}, {"annotations", json::array({{{"labelId", 2}, {"type", "tag"}, {"data", {}}}})}}),
            "labeled");
  EXPECT_EQ(h.ok("delete_label", {{"id", 2}}), 2);  // one on image 1, one on image 4
  // Deleting a label that is already gone is no error; it reports 0 removed annotations.
  EXPECT_EQ(h.ok("delete_label", {{"id", 2}}), 0);
  // Image 3 was emptied by a save, image 4 lost its only annotation with the label, and image 5
  // was seeded as "labeled" with none. Image 1 still has four annotations and stays "labeled".
  EXPECT_EQ(h.ok("list_image_ids", {{"status", "todo"}}), json::array({3, 4, 5}));
  EXPECT_EQ(h.ok("list_image_ids", {{"status", nullptr}}), json::array({1, 2, 3, 4, 5}));

  EXPECT_TRUE(h.ok("set_image_status", {{"imageId", 5}, {"status", "skipped"}}).is_null());
  EXPECT_EQ(h.error("set_image_status", {{"imageId", 5}, {"status", "DONE"}}), "不支持的状态：DONE");
  EXPECT_EQ(h.ok("list_image_ids", {{"status", "skipped"}}), json::array({5}));
  EXPECT_EQ(h.ok("list_labels").size(), 1u);

  auto tpl = h.ok("keypoint_template");
  EXPECT_EQ(tpl["points"].size(), 17u);
  // The keypoints annotation saved on image 1 is still there, so the built-in 17 points can't
  // become 2.
  EXPECT_EQ(h.error("save_keypoint_template", {{"template", {{"name", "t"}, {"points", {"a", "b"}}, {"skeleton", {{0, 1}}}}}}),
            "已经有 1 个关键点标注，不能把点数从 17 改成 2。只能改点的名字和连线");
  EXPECT_EQ(h.error("save_keypoint_template", {{"template", {{"name", "t"}, {"points", {"a"}}}}}),
            "invalid args `template` for command `save_keypoint_template`: missing field `skeleton`");
  // The harness is shut down first, so the read-only connection below sees the final state of the
  // database.
  EXPECT_EQ(h.close(), 0);

  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadOnly);
  ASSERT_TRUE(db);
  EXPECT_EQ(value<int64_t>(*db, "SELECT COUNT(*) FROM activity"), 0);  // no collaboration session
}

}  // namespace annotations_test
