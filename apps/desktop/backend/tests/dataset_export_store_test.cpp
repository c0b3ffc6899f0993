/*
 * Checks split assignment and dataset export against a real SQLite project database in a temporary
 * folder. The fixture opens annotations.db, and its helpers insert images, labels and annotations
 * through plain SQL, so a test decides the exact rows the exporter has to select from. The split
 * functions are called on their own first, then export_project_dataset is run from the tables
 * through to the written files. Much of what is pinned down is order: which refusal comes first,
 * whether the splits are already stored by then, and whether the output folder exists yet.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dataset_export/selection.hpp"
#include "dataset_export/splits.hpp"
#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "images/project_db.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"

namespace dataset_export_store_test {

using namespace tagloom;
using namespace tagloom::dataset_export;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

struct Store : ::testing::Test {
  TempDir dir;
  std::shared_ptr<state::Project> project;

  void SetUp() override {
    // The expected error causes are compared as Chinese text, so the language has to be set before
    // a test runs.
    i18n::set_language("zh");
    open("detect");
  }
  // Opening again replaces the project object but uses the same annotations.db, so rows added
  // earlier survive. Tests rely on this to try one set of images under a second task.
  void open(const std::string& task) {
    project = std::make_shared<state::Project>();
    project->folder = dir.path();
    project->task = task;
    project->db = images::open_project_db(dir / "annotations.db").value();
  }
  // Writes a small file whose content is the hash, then inserts its row. Since the content differs
  // per image, a test can tell from an exported file which source it came from.
  int64_t add_image(const std::string& hash, const std::string& status, const std::string& split = "unset",
                    const std::string& path = "") {
    std::string p = path.empty() ? "images/" + hash + ".jpg" : path;
    // An absolute path is taken as it is: the test must have created that file beforehand.
    if (!fs::path(p).is_absolute()) {
      fs::create_directories((dir.path() / p).parent_path());
      std::ofstream(dir.path() / p) << hash;
    }
    // The lock is held over both the insert and the id lookup, because last_insert_rowid reports
    // the latest insert on the connection.
    auto locked = project->lock();
    locked.db
        .execute("INSERT INTO images (path, width, height, hash, split, status, created_at) VALUES (?1, 100, 100, ?2, "
                 "?3, ?4, 0)",
                 p, hash, split, status)
        .value();
    return locked.db.last_insert_rowid();
  }
  void add_label(int64_t id, const std::string& name, int64_t sort) {
    project->db.execute("INSERT INTO labels (id, name, color, sort) VALUES (?1, ?2, '#ff0000', ?3)", id, name, sort)
        .value();
  }
  // The caller picks the id, so annotation order can differ from insertion order. An empty label
  // is stored as NULL.
  void add_annotation(int64_t id, int64_t image, std::optional<int64_t> label, const std::string& type,
                      const std::string& data) {
    project->db
        .execute("INSERT INTO annotations (id, image_id, label_id, type, data_json, created_at, updated_at) VALUES "
                 "(?1, ?2, ?3, ?4, ?5, 0, 0)",
                 id, image, label, type, data)
        .value();
  }
  std::string split_of(int64_t id) {
    return project->db.query_value<std::string>("SELECT split FROM images WHERE id = ?1", id).value();
  }
  ExportOptions opts(Format f, const std::string& sub = "out") {
    ExportOptions o;
    o.format = f;
    o.out_dir = (dir / sub).string();
    return o;
  }
};

}  // namespace

using SplitStore = Store;

// Without the last argument set, only images whose split is unset are assigned. Ten such images at
// 0.7/0.2/0.1 give 2 val, 1 test and 7 train, handed out in that order along the sorted hashes.
TEST_F(SplitStore, AssignsInHashOrderAndLeavesOthersAlone) {
  // inserted out of hash order: the hash decides, not the id
  std::vector<int64_t> ids;
  // The position in this list is the index into ids: h00 is ids[3], h01 is ids[5] and h02 is
  // ids[1].
  for (auto h : {"h07", "h02", "h09", "h00", "h05", "h01", "h08", "h03", "h06", "h04"}) ids.push_back(add_image(h, "labeled"));
  int64_t kept = add_image("a00", "reviewed", "train");
  int64_t todo = add_image("a01", "todo", "val");
  int64_t skipped = add_image("a02", "skipped");
  auto s = assign_split_rows(*project, {0.7, 0.2, 0.1}, false).value();
  EXPECT_EQ(split_of(ids[3]), "val");   // h00
  EXPECT_EQ(split_of(ids[5]), "val");   // h01
  EXPECT_EQ(split_of(ids[1]), "test");  // h02
  for (size_t i : {0, 2, 4, 6, 7, 8, 9}) EXPECT_EQ(split_of(ids[i]), "train") << i;
  EXPECT_EQ(split_of(kept), "train");
  EXPECT_EQ(split_of(todo), "val");
  EXPECT_EQ(split_of(skipped), "unset");
  EXPECT_EQ(split_summary_json(s), json::parse(R"({"train":8,"val":2,"test":1,"unset":0})"));

  // all: the kept image (lowest hash now) is reassigned too, todo and skipped still untouched
  s = assign_split_rows(*project, {0.8, 0.2, 0}, true).value();
  // Eleven images take part now, and 0.2 of 11 is 2.2, rounded to 2. Those two are a00 and h00, so
  // h01 moves from val to train.
  EXPECT_EQ(split_of(kept), "val");
  EXPECT_EQ(split_of(todo), "val");
  EXPECT_EQ(split_of(skipped), "unset");
  EXPECT_EQ(split_summary_json(s), json::parse(R"({"train":9,"val":2,"test":0,"unset":0})"));
}

TEST_F(SplitStore, RefusedRatiosChangeNothing) {
  int64_t a = add_image("a", "labeled");
  // One has no train share, the other a negative val share. Both give the same message, even
  // though the second has a positive train ratio.
  for (SplitRatios r : {SplitRatios{0, 1, 0}, SplitRatios{0.8, -0.1, 0.3}}) {
    auto s = assign_split_rows(*project, r, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().cause, "划分比例不对：训练集必须大于 0");
  }
  EXPECT_EQ(split_of(a), "unset");
}

TEST_F(SplitStore, EdgeSizesAndOddSplitTexts) {
  EXPECT_EQ(split_summary_json(assign_split_rows(*project, {0.8, 0.2, 0}, false).value()),
            json::parse(R"({"train":0,"val":0,"test":0,"unset":0})"));
  int64_t lone = add_image("b", "labeled");
  // Val's half of one image would round up to 1, but a lone image has to stay in train.
  assign_split_rows(*project, {1, 1, 0}, false).value();
  EXPECT_EQ(split_of(lone), "train");
  add_image("c", "labeled", "holdout");
  add_image("d", "todo", "val");
  EXPECT_EQ(split_summary_json(count_splits(*project).value()), json::parse(R"({"train":1,"val":0,"test":0,"unset":1})"));
  // the same content always lands in the same split
  std::vector<std::string> first, second;
  for (int round = 0; round < 2; ++round) {
    TempDir other;
    auto p = std::make_shared<state::Project>();
    p->folder = other.path();
    p->db = images::open_project_db(other / "annotations.db").value();
    std::vector<int64_t> ids;
    const char* hashes[] = {"e3", "a1", "c2", "b7", "d0"};
    for (int i = 0; i < 5; ++i) {
      // the second project inserts in the reverse order
      const char* h = hashes[round == 0 ? i : 4 - i];
      // The split column is not named, so these rows start with the column's default, which must
      // count as unset for the assignment below to reach them.
      p->db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 1, 1, ?1, 'labeled', 0)", h)
          .value();
    }
    assign_split_rows(*p, {0.6, 0.2, 0.2}, false).value();
    auto st = p->db.prepare("SELECT hash, split FROM images ORDER BY hash").value();
    auto& out = round == 0 ? first : second;
    while (st.step().value()) out.push_back(st.col<std::string>(0) + "=" + st.col<std::string>(1));
  }
  EXPECT_EQ(first, second);
  // Five images at 0.6/0.2/0.2 give one val, one test and three train, in hash order.
  EXPECT_EQ(first, (std::vector<std::string>{"a1=val", "b7=test", "c2=train", "d0=train", "e3=train"}));
}

using SelectionStore = Store;

TEST_F(SelectionStore, FormatMustSuitTheTaskBeforeAnySplitIsAssigned) {
  int64_t a = add_image("a", "labeled");
  add_label(1, "c", 0);
  auto r = export_project_dataset(*project, opts(Format::Cls), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "「分类文件夹」格式只适合图像分类项目");
  open("classify");
  r = export_project_dataset(*project, opts(Format::Yolo), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "图像分类项目请导出为「分类文件夹」格式");
  // Unlike the failures in the next test, a format that does not suit the task is refused before
  // any split is stored.
  EXPECT_EQ(split_of(a), "unset");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(SelectionStore, MissingLabelsOrImagesFailAfterTheSplitsAreGiven) {
  int64_t a = add_image("a", "labeled");
  auto r = export_project_dataset(*project, opts(Format::Yolo), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "还没有类别，先在标注页添加类别并标注");
  // The split assignment is already stored when the missing labels are noticed, and the failed
  // export does not take it back.
  EXPECT_EQ(split_of(a), "train");
  add_label(1, "c", 0);
  auto only = opts(Format::Yolo);
  only.only_reviewed = true;
  r = export_project_dataset(*project, only, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "没有已审核的图片");
  project->db.execute("UPDATE images SET status = 'todo'").value();
  r = export_project_dataset(*project, opts(Format::Yolo), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "没有已标注的图片");
  auto bad = opts(Format::Yolo);
  // No image is selectable at this point either, so getting the ratio message shows that ratios
  // are checked before images are looked for.
  bad.ratios = {0, 1, 0};
  r = export_project_dataset(*project, bad, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "划分比例不对：训练集必须大于 0");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Classes follow the sort column. Four (id 4) comes before nine (id 9) at sort 0, then one and
// unused, which gives the class indexes 0 to 3. An unused label still keeps its index.
TEST_F(SelectionStore, ClassesShapesAndNamesFromTheTables) {
  add_label(1, "one", 2);
  add_label(9, "nine", 0);
  add_label(4, "four", 0);
  add_label(5, "unused", 3);
  TempDir elsewhere;
  std::ofstream(elsewhere / "x.png") << "abs";
  int64_t i1 = add_image("h1", "labeled", "unset", "images/x.png");
  int64_t i2 = add_image("h2", "reviewed", "val", "sub/x.png");
  int64_t i3 = add_image("h3", "todo");
  int64_t i4 = add_image("h4", "labeled", "test", (elsewhere / "x.png").string());
  // These two tags are inserted with the higher id first. The class of the image comes from the
  // lower id, 7, so it is nine and not one.
  add_annotation(10, i1, 1, "tag", "{}");
  add_annotation(7, i1, 9, "tag", "{}");
  // A tag without a label is passed over, so annotation 11 gives this image its class.
  add_annotation(3, i2, std::nullopt, "tag", "{}");
  add_annotation(11, i2, 4, "tag", "{}");
  add_annotation(12, i1, 4, "bbox", "[1, 2, 3, 4]");
  // With foreign keys enforced, the row below that points to label 99 could not be inserted.
  project->db.exec_batch("PRAGMA foreign_keys = OFF").value();
  add_annotation(13, i1, 99, "bbox", "[1, 2, 3, 4]");  // a label that is not in the list
  add_annotation(14, i3, 4, "bbox", "[1, 2, 3, 4]");  // an image that is not selected
  add_annotation(15, i2, 1, "polygon", "[0,0, 5,0, 5,5]");
  add_annotation(16, i2, 1, "mask", "{}");
  add_annotation(17, i4, 9, "keypoints", R"({"box":[0,0,4,4],"kpts":[1,1,2]})");
  auto r = export_project_dataset(*project, opts(Format::Coco), {}).value();
  EXPECT_EQ(r.classes, (std::vector<std::string>{"four", "nine", "one", "unused"}));
  EXPECT_EQ(r.images, 3u);
  EXPECT_EQ(r.boxes, 1u);
  EXPECT_EQ(r.polys, 1u);
  EXPECT_EQ(r.kpts, 1u);
  // Tags are counted per image that has a class: three tags carry a label, but two of them belong
  // to the same image.
  EXPECT_EQ(r.tags, 2u);
  EXPECT_EQ(r.val, 1u);
  EXPECT_EQ(r.test, 1u);
  auto doc = [&](const char* split) {
    return parse_json_strict(read_file(dir / "out/annotations" / (std::string("instances_") + split + ".json")).value())
        .value();
  };
  auto train = doc("train"), val = doc("val"), test = doc("test");
  EXPECT_EQ(train["images"][0]["file_name"], "x.png");
  // All three files are called x.png. The first keeps its name and the others get their image id
  // in front.
  EXPECT_EQ(val["images"][0]["file_name"], std::to_string(i2) + "_x.png");
  EXPECT_EQ(test["images"][0]["file_name"], std::to_string(i4) + "_x.png");
  EXPECT_EQ(read_file(dir / "out/images/test" / (std::to_string(i4) + "_x.png")).value(), "abs");
  EXPECT_EQ(read_file(dir / "out/images/val" / (std::to_string(i2) + "_x.png")).value(), "h2");
  ASSERT_EQ(train["annotations"].size(), 1u);
  EXPECT_EQ(train["annotations"][0]["category_id"], 1);  // "four"
  EXPECT_EQ(val["annotations"][0]["category_id"], 3);    // "one"
  EXPECT_EQ(test["annotations"][0]["category_id"], 2);   // "nine"
  EXPECT_EQ(train["categories"].size(), 4u);

  // the tags decide the class-folder layout's folders: i1 has nine (annotation 7 before 10)
  open("classify");
  auto c = export_project_dataset(*project, opts(Format::Cls, "cls"), {}).value();
  // The third selected image has no tag, so it is not part of the class-folder export.
  EXPECT_EQ(c.images, 2u);
  EXPECT_TRUE(fs::exists(dir / "cls/train/nine/x.png"));
  EXPECT_TRUE(fs::exists(dir / "cls/val/four" / (std::to_string(i2) + "_x.png")));
}

TEST_F(SelectionStore, BadColumnsAreDatabaseErrors) {
  add_label(1, "c", 0);
  add_image("a", "labeled");
  // SQLite keeps text that is no number even in an integer column, so the wrong type is met only
  // when the row is read.
  project->db.execute("UPDATE images SET width = 'wide'").value();
  auto r = export_project_dataset(*project, opts(Format::Yolo), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  // This is 2 to the power 32, one more than a 32-bit width can hold. It has to be an error
  // instead of wrapping round to 0.
  project->db.execute("UPDATE images SET width = 4294967296").value();
  r = export_project_dataset(*project, opts(Format::Yolo), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace dataset_export_store_test
