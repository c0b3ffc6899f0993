/*
 * Runs dataset imports end to end through the harness client and checks what the app reports and
 * stores. A Session owns a temporary home, the harness running on it and the folder of the project
 * created last; a test calls project(), writes a small dataset into a second temporary folder, and
 * sends import_dataset. The JSON answer is then compared with the label counts, the progress
 * events and the splits read straight from annotations.db. project() has to run before a
 * successful import, and progress() empties the event queue, so the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "support/db.hpp"

namespace dataset_import_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// The seed shifts the whole pixel pattern: the first byte is 41 for seed 1 and 82 for seed 2.
// Pictures meant to count as different images need different seeds, because an import reports
// repeated pictures as duplicated.
void picture(const fs::path& p, int seed) {
  const uint32_t w = 100, h = 80;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 5 + size_t(seed) * 41) % 253);
  fs::create_directories(p.parent_path());
  testkit::write_file(p, testkit::jpeg_bytes(px, w, h, 3));
}

void text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  testkit::write_file(p, s);
}

// home is declared before h because the harness is constructed from its path. Destruction runs in
// reverse, so the harness goes before the directory it works in.
struct Session {
  TempDir home;
  Harness h{home.path()};
  int projects = 0;
  fs::path folder;

  void project(const std::string& task) {
    // The counter gives p1, p2 and so on, so several projects fit in one home. folder moves along
    // with it, and splits() therefore reads the project created last.
    auto info = h.ok("create_project",
                     {{"parent", home.path().string()}, {"name", "p" + std::to_string(++projects)}, {"task", task}});
    folder = info["path"].get<std::string>();
  }
  // name → number of annotations using the label
  std::map<std::string, int64_t> label_counts() {
    std::map<std::string, int64_t> out;
    // The map sorts by name, so a comparison does not depend on the order in which list_labels
    // answers. Labels with a count of 0 stay in the result.
    for (auto& l : h.ok("list_labels")) out[l["name"]] = l["count"];
    return out;
  }
  // Every image row's split, labelled or not: "train 2, val 1".
  std::string splits() {
    // Reads through a connection of its own, so the check sees what was committed to the file. If
    // opening fails, the cause is returned as the text and shows up in the failed comparison.
    auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadOnly);
    if (!db) return db.error().cause;
    auto st = db->prepare("SELECT split, COUNT(*) FROM images GROUP BY split ORDER BY split");
    std::string out;
    // A failed prepare or step ends the loop like the end of the rows does; the shortened text
    // then fails the comparison.
    while (st && st->step().value_or(false))
      out += (out.empty() ? "" : ", ") + st->col<std::string>(0) + " " + std::to_string(st->col<int64_t>(1));
    return out;
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& e : h.events())
      if (e["event"] == "import-progress") out.push_back(e["payload"]);
    // Clears events of other kinds too, so the next call sees only what was sent after this one.
    h.events().clear();
    return out;
  }
};

// Takes a copy, so the caller can still inspect "failed" in its own value. The exact-text
// comparison leaves that list out and the test checks just its size.
json without_failed(json r) {
  r.erase("failed");
  return r;
}

}  // namespace

TEST(DatasetImportHarness, YoloProjectThenReimport) {
  Session s;
  EXPECT_EQ(s.h.error("import_dataset", {{"dir", s.home.path().string()}}), "还没有打开项目");
  EXPECT_EQ(s.h.error("last_import"), "还没有打开项目");
  s.project("detect");
  EXPECT_TRUE(s.h.ok("last_import").is_null());
  EXPECT_EQ(s.h.error("import_dataset", {{"dir", ""}}), "请选择数据集所在的文件夹");
  // A rejected request must not announce progress. The call also drops events left over from
  // creating the project.
  EXPECT_TRUE(s.progress().empty());

  TempDir ds;
  text(ds / "data.yaml", "names:\n  0: cat\n  1: dog\n");
  picture(ds / "images/train/a.jpg", 1);
  picture(ds / "images/train/b.jpg", 2);
  picture(ds / "images/val/c.jpg", 3);
  // Has an image's extension but no image data: it counts towards "images" and the progress total,
  // then ends up in "failed" and not in "added".
  text(ds / "images/val/d.jpg", "no picture");
  // The third line is 0.001 of 100 pixels wide, a tenth of a pixel, and is not counted. That
  // leaves one cat and one dog here; b.txt adds a dog from its triangle and a class 7 box, which
  // makes the four boxes expected below.
  text(ds / "labels/train/a.txt", "0 0.5 0.5 0.2 0.2\r\n1 0.2 0.2 0.1 0.1\r\n0 0.5 0.5 0.001 0.3\r\n");
  text(ds / "labels/train/b.txt", "1 0.1 0.1 0.9 0.1 0.5 0.9\n7 0.5 0.5 1 1\n");
  auto r = s.h.ok("import_dataset", {{"dir", ds.path().string()}});
  EXPECT_EQ(dump_json(without_failed(r)), R"({"format":"YOLO","images":4,"added":3,"duplicated":0,"boxes":4,)"
                                          R"("labelsAdded":["cat","dog","class_7"],"keptExisting":0})");
  ASSERT_EQ(r["failed"].size(), 1u);
  EXPECT_EQ(s.label_counts(), (std::map<std::string, int64_t>{{"cat", 1}, {"class_7", 1}, {"dog", 2}}));
  EXPECT_EQ(s.splits(), "train 2, val 1");
  auto events = s.progress();
  ASSERT_FALSE(events.empty());
  for (auto& e : events) EXPECT_EQ(e["total"], 4);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& e) { return e["done"] == 4; }));
  auto last = s.h.ok("last_import");
  // Counts the three images added, not the four found.
  EXPECT_EQ(last["count"], 3);
  EXPECT_GT(last["createdAt"].get<int64_t>(), 0);

  // The same folder again: nothing new, and the annotated images keep what they have.
  auto again = s.h.ok("import_dataset", {{"dir", ds.path().string()}});
  // a.jpg and b.jpg already have annotations, hence keptExisting 2. c.jpg is a duplicate without
  // annotations, so it counts only in duplicated.
  EXPECT_EQ(dump_json(without_failed(again)), R"({"format":"YOLO","images":4,"added":0,"duplicated":3,"boxes":0,)"
                                              R"("labelsAdded":[],"keptExisting":2})");
  EXPECT_EQ(s.label_counts(), (std::map<std::string, int64_t>{{"cat", 1}, {"class_7", 1}, {"dog", 2}}));
  // An import that adds nothing leaves the previous answer in place, creation time included.
  EXPECT_EQ(s.h.ok("last_import"), last);
}

// The answer is kept between calls: it must follow imports through the app and writes by any
// other connection to the project's database.
TEST(DatasetImportHarness, LastImportFollowsWritesFromEitherConnection) {
  Session s;
  s.project("detect");
  TempDir one, two;
  picture(one / "a.jpg", 11);
  picture(one / "b.jpg", 12);
  picture(two / "c.jpg", 13);
  EXPECT_EQ(s.h.ok("import_images", {{"paths", {one.path().string()}}, {"copy", false}})["added"], 2);
  EXPECT_EQ(s.h.ok("last_import")["count"], 2);
  // Asked twice without a write in between, so a repeated answer is covered as well as a first
  // one.
  EXPECT_EQ(s.h.ok("last_import")["count"], 2);
  EXPECT_EQ(s.h.ok("import_images", {{"paths", {two.path().string()}}, {"copy", false}})["added"], 1);
  EXPECT_EQ(s.h.ok("last_import")["count"], 1);
  {
    auto db = support::Db::open(s.folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
    ASSERT_TRUE(db) << db.error().cause;
    // Puts the three images into one batch behind the harness's back, so the count must go from 1
    // to 3. An answer kept from the earlier call would still say 1.
    ASSERT_TRUE(db->execute("UPDATE images SET batch = 1"));
  }
  EXPECT_EQ(s.h.ok("last_import")["count"], 3);
  {
    auto db = support::Db::open(s.folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
    ASSERT_TRUE(db) << db.error().cause;
    ASSERT_TRUE(db->execute("UPDATE images SET batch = 0"));
  }
  // With every image in batch 0 there is no last import to report, and the answer is null again.
  EXPECT_TRUE(s.h.ok("last_import").is_null());
}

TEST(DatasetImportHarness, YoloPoseSetsTheTemplate) {
  Session s;
  s.project("pose");
  TempDir ds;
  text(ds / "data.yaml", "kpt_shape: [3, 3]\nnames: ['person']\n");
  picture(ds / "images/a.jpg", 4);
  picture(ds / "images/b.jpg", 5);
  // Three points of three values follow the class and the box, so a pose line has 1 + 4 + 9 = 14
  // numbers. Both lines here do.
  text(ds / "labels/a.txt", "0 0.5 0.5 0.5 0.5 0.1 0.1 2 0.2 0.2 1 0 0 0\n0 0.5 0.5 0.2 0.2 0.5 0.5 2 0.6 0.6 2 0.7 0.7 2\n");
  text(ds / "labels/b.txt", "0 0.5 0.5 0.5 0.5\n");  // a plain box is no pose object
  auto r = s.h.ok("import_dataset", {{"dir", ds.path().string()}});
  EXPECT_EQ(r["format"], "YOLO-pose");
  EXPECT_EQ(r["boxes"], 2);
  // The description gives only a point count, so the names are numbered ones and the skeleton is
  // empty.
  EXPECT_EQ(dump_json(s.h.ok("keypoint_template")), R"({"name":"YOLO-pose 导入","points":["点1","点2","点3"],"skeleton":[]})");
  EXPECT_EQ(s.label_counts(), (std::map<std::string, int64_t>{{"person", 2}}));
}

TEST(DatasetImportHarness, CocoVocAndClassFolders) {
  Session s;
  {
    s.project("segment");
    TempDir ds;
    picture(ds / "train2017/1.jpg", 6);
    picture(ds / "val2017/2.jpg", 7);
    picture(ds / "val2017/3.jpg", 8);
    // The bus annotation with two rings counts as one shape, and the run-length one falls back to
    // its bbox. With the car that makes three of the five boxes.
    text(ds / "annotations/instances_train2017.json", R"({"categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "bus"}],
        "images": [{"id": 1, "file_name": "1.jpg"}],
        "annotations": [{"image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20]},
                        {"image_id": 1, "category_id": 2, "segmentation": [[0, 0, 50, 0, 50, 50], [1, 1, 2, 2, 3, 3]]},
                        {"image_id": 1, "category_id": 2, "segmentation": {"counts": [1, 2], "size": [80, 100]}, "bbox": [0, 0, 5, 5]}]})");
    // Image ids start again at 1 in this file and must not be mixed up with those of the train
    // file. Category 9 is not listed, so its label is named class_9.
    text(ds / "annotations/instances_val2017.json", R"({"categories": [{"id": 1, "name": "car"}],
        "images": [{"id": 1, "file_name": "val2017/2.jpg"}, {"id": 2, "file_name": "3.jpg"}],
        "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 30, 30]},
                        {"image_id": 2, "category_id": 9, "bbox": [0, 0, 30, 30]}]})");
    auto r = s.h.ok("import_dataset", {{"dir", ds.path().string()}});
    EXPECT_EQ(dump_json(r), R"({"format":"COCO","images":3,"added":3,"duplicated":0,"boxes":5,)"
                            R"("labelsAdded":["car","bus","class_9"],"keptExisting":0,"failed":[]})");
    EXPECT_EQ(s.label_counts(), (std::map<std::string, int64_t>{{"bus", 2}, {"car", 2}, {"class_9", 1}}));
    EXPECT_EQ(s.splits(), "train 1, val 2");
  }
  {
    s.project("detect");
    TempDir ds;
    picture(ds / "JPEGImages/000001.jpg", 9);
    picture(ds / "JPEGImages/000002.jpg", 10);
    picture(ds / "JPEGImages/000003.jpg", 11);
    auto voc = [](const std::string& file, const std::string& objects) {
      return "<annotation><filename>" + file + "</filename><size><width>100</width><height>80</height></size>" + objects +
             "</annotation>";
    };
    auto obj = [](const std::string& name, int x0, int y0, int x1, int y1) {
      return "<object><name>" + name + "</name><bndbox><xmin>" + std::to_string(x0) + "</xmin><ymin>" +
             std::to_string(y0) + "</ymin><xmax>" + std::to_string(x1) + "</xmax><ymax>" + std::to_string(y1) +
             "</ymax></bndbox></object>";
    };
    text(ds / "Annotations/000001.xml", voc("000001.jpg", obj("person", 10, 10, 50, 60) + obj("dog", 60, 60, 20, 20)));
    // The box is larger than the 100 by 80 picture and still counts as a person.
    text(ds / "Annotations/000002.xml", voc("000002.JPG", obj("person", 0, 0, 200, 200)));
    text(ds / "Annotations/000003.xml", voc("000003.png", ""));
    text(ds / "ImageSets/Main/train.txt", "000001\n000002\n");
    // 000002 stands in both lists and ends up in val; 000003 stands in neither and is stored as
    // unset.
    text(ds / "ImageSets/Main/val.txt", "000002\n");
    auto r = s.h.ok("import_dataset", {{"dir", ds.path().string()}});
    // The reversed box has no area once its corners are clamped; its class still becomes a label.
    EXPECT_EQ(dump_json(r), R"({"format":"VOC","images":3,"added":3,"duplicated":0,"boxes":2,)"
                            R"("labelsAdded":["person","dog"],"keptExisting":0,"failed":[]})");
    EXPECT_EQ(s.label_counts(), (std::map<std::string, int64_t>{{"dog", 0}, {"person", 2}}));
    EXPECT_EQ(s.splits(), "train 1, unset 1, val 1");
  }
  {
    s.project("classify");
    TempDir ds;
    picture(ds / "train/cat/1.jpg", 12);
    picture(ds / "train/dog/2.jpg", 13);
    picture(ds / "val/cat/nested/3.jpg", 14);
    // Lies directly in the split folder, outside a class folder, so it is not among the three
    // images. The nested picture above belongs to cat.
    picture(ds / "train/loose.jpg", 15);
    auto r = s.h.ok("import_dataset", {{"dir", ds.path().string()}});
    EXPECT_EQ(dump_json(r), R"({"format":"分类文件夹","images":3,"added":3,"duplicated":0,"boxes":3,)"
                            R"("labelsAdded":["cat","dog"],"keptExisting":0,"failed":[]})");
    EXPECT_EQ(s.label_counts(), (std::map<std::string, int64_t>{{"cat", 2}, {"dog", 1}}));
    EXPECT_EQ(s.splits(), "train 2, val 1");
    // Error texts follow the language setting. A path to an existing file is refused just as an
    // empty path is.
    s.h.ok("set_language", {{"lang", "en"}});
    EXPECT_EQ(s.h.error("import_dataset", {{"dir", (ds / "train/loose.jpg").string()}}),
              "Choose the folder that contains the dataset");
  }
}

}  // namespace dataset_import_harness_test
