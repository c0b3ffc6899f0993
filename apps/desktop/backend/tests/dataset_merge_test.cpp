/*
 * Exercises merging an imported dataset into a project on disk, from converting single shapes up
 * to a whole import. The first two tests call the conversion functions directly with tables of
 * numbers. The others write generated JPEGs into a temporary folder, describe them as an imported
 * dataset, run the merge, then compare its reply with what the project's database holds. Images
 * are matched by content hash, so reusing a picture seed is how a test makes a duplicate.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "dataset_import/merge.hpp"
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "images/project_dir.hpp"

namespace dataset_merge_test {

using namespace tagloom;
using namespace tagloom::dataset_import;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// A w × h JPEG whose content is unique to `seed`.
void picture(const fs::path& p, int seed, uint32_t w = 100, uint32_t h = 80) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  // The seed shifts where the repeating ramp starts: seed 1 begins at 53, seed 2 at 106, seed 3 at
  // 159. The same seed and size give the same pixels, which the duplicate tests rely on.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + size_t(seed) * 53) % 251);
  fs::create_directories(p.parent_path());
  testkit::write_file(p, testkit::jpeg_bytes(px, w, h, 3));
}

// A project in its own temporary folder, with source pictures kept apart under "src". Members are
// destroyed in reverse order, so the fixture lets go of the project before the folder object is
// destroyed.
struct Fixture {
  TempDir dir;
  std::shared_ptr<state::Project> project;
  explicit Fixture(const char* task = "detect") {
    auto p = images::create_project_dir(dir.path(), "p", task);
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
  }
  fs::path src(const std::string& name) const { return dir.path() / "src" / name; }
  int64_t count(const char* sql) {
    auto [lock, db] = project->lock();
    return *db.query_value<int64_t>(sql);
  }
  std::string split_of(int64_t id) {
    auto [lock, db] = project->lock();
    return *db.query_value<std::string>("SELECT split FROM images WHERE id = ?1", id);
  }
  // Looks an image up by the content of a source file, so a path works even if the project took
  // those bytes in under another name. The file must be readable and already in the project,
  // because both results are dereferenced unchecked.
  int64_t id_of_hash_of(const fs::path& file) {
    auto s = images::scan_image_file(project->folder, file);
    auto [lock, db] = project->lock();
    return *db.query_value<int64_t>("SELECT id FROM images WHERE hash = ?1", s->hash);
  }
  std::vector<annotations::Annotation> anns(int64_t id) { return annotations::read_image_annotations(*project, id)->annotations; }
  // Takes the dataset by value: a test that passes a named variable hands over a copy and keeps
  // its own intact.
  Result<DatasetImportResult> merge(ImportedDataset d) { return merge_dataset(*project, std::move(d), {}); }
};

ImportedImage image(const fs::path& p, std::optional<std::string> split = {}) {
  ImportedImage i;
  i.path = p;
  i.split = std::move(split);
  return i;
}

// The flag says the numbers are pixels, in which case x and y are the top-left corner. With the
// flag false they are fractions of the image and x and y are the box centre.
ImportedBox pixel_box(std::string cls, double x, double y, double w, double h) { return {std::move(cls), true, x, y, w, h}; }

}  // namespace

TEST(DatasetMerge, PixelBoxes) {
  struct Case {
    bool in_pixels;
    double x, y, w, h;
    std::optional<std::array<double, 4>> want;
  };
  const double nan = std::nan(""), inf = INFINITY;
  // Boxes are clipped to 640 × 480 and dropped if a side ends up under 1 px. A box at x = -10, 50
  // wide, ends at 40, so it becomes x = 0, width 40. At x = 639.5 just half a pixel remains, so it
  // goes. An infinite width is clipped to the image edge, but starting at -inf makes the right
  // edge -inf + inf, which is NaN.
  const std::vector<Case> cases = {
      {false, 0.5, 0.5, 1, 1, std::array<double, 4>{0, 0, 640, 480}},
      {false, 0.5, 0.5, 0.001, 0.5, {}},  // 0.64 px wide
      {true, -10, 20, 50, 30, std::array<double, 4>{0, 20, 40, 30}},
      {true, 630, 0, 20, 10, std::array<double, 4>{630, 0, 10, 10}},
      {true, 639.5, 0, 5, 5, {}},
      {true, 639, 0, 5, 5, std::array<double, 4>{639, 0, 1, 5}},  // exactly 1 px stays
      {true, 12.3456, 12.3412, 10, 10, std::array<double, 4>{12.35, 12.34, 10, 10}},
      {true, 0.005, 0, 10, 10, std::array<double, 4>{0.01, 0, 10, 10}},  // halves away from zero
      {true, 10, 10, -5, 5, {}},
      {true, nan, 0, 10, 10, {}},
      {true, 0, 0, nan, 10, {}},
      {true, -inf, 0, inf, 10, {}},
      {true, 0, 0, inf, 10, std::array<double, 4>{0, 0, 640, 10}},
      {false, inf, 0.5, 0.2, 0.2, {}},
  };
  for (auto& c : cases) {
    auto got = to_pixel_box(c.in_pixels, c.x, c.y, c.w, c.h, 640, 480);
    // Must stop the test on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y << "," << c.w << "," << c.h;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.x << "," << c.y << "," << c.w << "," << c.h;
    }
  }
}

TEST(DatasetMerge, PolygonsAndKeypoints) {
  struct Poly {
    ImportedPolygon in;
    std::optional<std::vector<double>> want;
  };
  // A trailing odd number is dropped, so seven values give three points, while five leave two, too
  // few for a polygon. Fractions are scaled and then clamped: (2, -1) on 100 × 80 becomes (200,
  // -80), then (100, 0).
  const std::vector<Poly> polys = {
      {{"c", true, {1, 2, 3, 4, 5}}, {}},
      {{"c", true, {1, 2, 3, 4, 5, 6, 7}}, std::vector<double>{1, 2, 3, 4, 5, 6}},
      {{"c", false, {0, 0, 0.5, 1, 2, -1}}, std::vector<double>{0, 0, 50, 80, 100, 0}},
      {{"c", true, {1, 2, 3, std::nan(""), 5, 6}}, {}},
      {{"c", true, {1.234, 2.345, 3, 4, 5, 6}}, std::vector<double>{1.23, 2.35, 3, 4, 5, 6}},
  };
  for (auto& p : polys) EXPECT_EQ(to_pixel_polygon(p.in, 100, 80), p.want) << p.in.points.size();

  // Visibility is rounded and held to 0..2: 1.4 gives 1, 1.5 gives 2, 2.6 gives 2. A point with
  // visibility -1 or a NaN coordinate becomes three zeros, and (500, -5) is clamped to (100, 0).
  // The last two numbers form no full triple, so points seven and eight are zero padding up to the
  // requested eight.
  ImportedKeypoints k{"p", true, {10, 10, 20, 20}, true, {1, 2, 1.4, 3, 4, 1.5, 5, 6, 2.6, 7, 8, -1, 500, -5, 2, std::nan(""), 3, 2, 9, 9}};
  auto a = convert_keypoints(k, true, 8, 100, 80);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, "keypoints");
  EXPECT_EQ(dump_json(a->data), R"({"box":[10.0,10.0,20.0,20.0],"kpts":[1.0,2.0,1.0,3.0,4.0,2.0,5.0,6.0,2.0,0.0,0.0,0.0,)"
                                R"(100.0,0.0,2.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");
  // With keypoints turned off the same object keeps its box alone, and no point count is needed.
  auto det = convert_keypoints(k, false, std::nullopt, 100, 80);
  ASSERT_TRUE(det);
  EXPECT_EQ(det->type, "bbox");
  EXPECT_EQ(dump_json(det->data), "[10.0,10.0,20.0,20.0]");
  // The box is 0.001 × 640 = 0.64 px wide, so the whole object is dropped even though its keypoint
  // is valid.
  ImportedKeypoints tiny{"p", false, {0.5, 0.5, 0.001, 0.5}, false, {0.5, 0.5, 2}};
  EXPECT_FALSE(convert_keypoints(tiny, true, 1, 640, 480));
}

TEST(DatasetMerge, LabelsAnnotationsSplitsAndDuplicates) {
  Fixture f;
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(annotations::insert_label(*f.project, n, "#000000"));
  picture(f.src("annotated.jpg"), 1);
  picture(f.src("plain.jpg"), 2);
  ASSERT_TRUE(images::add_image_files(*f.project, {f.src("annotated.jpg"), f.src("plain.jpg")}, true, std::nullopt, {}));
  int64_t annotated = f.id_of_hash_of(f.src("annotated.jpg")), plain = f.id_of_hash_of(f.src("plain.jpg"));
  auto a_id = annotations::read_labels(*f.project)->at(0).id;
  // This annotation is what separates the two existing images: the merge must leave an annotated
  // image alone but may fill in one that has none.
  ASSERT_TRUE(annotations::replace_annotations(*f.project, annotated, {{a_id, "bbox", json::array({1, 1, 5, 5}), {}, "manual"}}));
  {
    auto [lock, db] = f.project->lock();
    // Differs from the "train" split the dataset gives the same picture, so an overwritten split
    // would show. The enclosing braces release the database lock before the merge runs.
    ASSERT_TRUE(db.execute("UPDATE images SET split = 'test' WHERE id = ?1", annotated));
  }

  ImportedDataset d;
  d.format = "YOLO";
  // Same seed as annotated.jpg under a new file name, so it counts as a duplicate of an image that
  // already has annotations.
  auto i1 = image(f.src("copy_of_annotated.jpg"), "train");
  picture(i1.path, 1);
  i1.boxes.push_back(pixel_box("Cat", 0, 0, 10, 10));
  auto i2 = image(f.src("copy_of_plain.jpg"), "val");
  picture(i2.path, 2);
  i2.boxes.push_back(pixel_box("cat", 0, 0, 10, 10));
  i2.boxes.push_back(pixel_box("a", 1, 1, 10, 10));
  i2.polygons.push_back({"dog", false, {0, 0, 1, 0, 1, 1}});
  i2.keypoint_objects.push_back({"a", true, {2, 2, 8, 8}, true, {3, 3, 2}});
  auto i3 = image(f.src("new.jpg"), "val");
  picture(i3.path, 3);
  i3.boxes.push_back(pixel_box("tiny", 0, 0, 0.5, 10));  // dropped, yet its class is created
  auto i4 = image(f.src("broken.jpg"), "train");
  fs::create_directories(i4.path.parent_path());
  testkit::write_file(i4.path, "not a picture");
  // The picture can't be decoded, so this box is never written, yet its class still becomes a
  // label.
  i4.boxes.push_back(pixel_box("ghost", 0, 0, 10, 10));
  auto i5 = image(f.src("same_as_new.jpg"), "test");  // same content as new.jpg, later in the record
  picture(i5.path, 3);
  i5.boxes.push_back(pixel_box("a", 0, 0, 20, 20));
  // Order matters here: new.jpg has to come before its twin, so that the twin meets an image this
  // same import has just added.
  d.images = {i1, i2, i3, i4, i5};

  auto r = f.merge(d);
  ASSERT_TRUE(r) << r.error().cause;
  json reply = dataset_import_result_json(*r);
  // Checked separately below, by file name instead of by its full text.
  reply.erase("failed");
  // One image is new, three are duplicates and the broken one is in neither count. The five boxes
  // are four shapes for the plain image, polygon and keypoint object included, plus one from the
  // twin. New labels follow first use, "Cat" and "cat" stay distinct, and "a" is missing because
  // it already existed.
  EXPECT_EQ(dump_json(reply), R"({"format":"YOLO","images":5,"added":1,"duplicated":3,"boxes":5,)"
                              R"("labelsAdded":["Cat","cat","dog","tiny","ghost"],"keptExisting":1})");
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_NE(r->failed[0].find("broken.jpg"), std::string::npos);

  // Colours continue from the three existing labels.
  std::map<std::string, std::string> colors;
  auto labels = annotations::read_labels(*f.project);
  ASSERT_TRUE(labels);
  for (auto& l : *labels) colors[l.name] = l.color;
  EXPECT_EQ(colors["Cat"], "#e7a33e");
  EXPECT_EQ(colors["cat"], "#9b7bf2");
  EXPECT_EQ(colors["ghost"], "#a3e635");

  EXPECT_EQ(f.anns(annotated).size(), 1u);  // kept as it was, split too
  EXPECT_EQ(f.split_of(annotated), "test");
  auto p = f.anns(plain);
  // Stored order is boxes, then polygons, then keypoint objects, which the indexes below depend
  // on.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[2].type, "polygon");
  EXPECT_EQ(dump_json(p[2].data), "[0.0,0.0,100.0,0.0,100.0,80.0]");
  EXPECT_EQ(p[3].type, "bbox");  // keypoint objects are boxes outside pose projects
  EXPECT_EQ(f.split_of(plain), "val");
  int64_t fresh = f.id_of_hash_of(f.src("new.jpg"));
  // new.jpg wrote nothing, so its twin later in the record counts as first and writes its box.
  EXPECT_EQ(f.anns(fresh).size(), 1u);
  EXPECT_EQ(f.split_of(fresh), "val");
  // One batch comes from adding the first two files, the other from the merge.
  EXPECT_EQ(f.count("SELECT COUNT(DISTINCT batch) FROM images"), 2);
}

TEST(DatasetMerge, BadClassNamesFailBeforeAnyImageIsCopied) {
  struct Case {
    std::vector<std::string> classes;
    std::string error;
  };
  // Names are compared after trimming. An exact match with an existing label would be reused, but
  // " cat" merely trims to one and is refused, as are "dog" and "dog " within one dataset. The bad
  // name comes last, so a valid "ok" before it shows that earlier labels aren't left behind.
  const std::vector<Case> cases = {
      {{"ok", " cat"}, "类别「cat」已存在"},
      {{"dog", "dog "}, "类别「dog」已存在"},
      {{"ok", " "}, "类别名不能为空"},
      {{std::string(41, 'x')}, "类别名不能超过 40 个字"},
  };
  for (auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(annotations::insert_label(*f.project, "cat", "#000000"));
    ImportedDataset d;
    d.format = "COCO";
    auto img = image(f.src("a.jpg"));
    picture(img.path, 1);
    for (auto& n : c.classes) img.boxes.push_back(pixel_box(n, 0, 0, 10, 10));
    d.images = {img};
    auto r = f.merge(d);
    ASSERT_FALSE(r) << c.classes.back();
    EXPECT_EQ(r.error().cause, c.error);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM images"), 0);
    // The label inserted beforehand is still the sole one.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM labels"), 1);
  }
  Fixture f;
  auto r = f.merge(ImportedDataset{"COCO", {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "数据集里没有找到图片");
}

// A class name with a line break (from a class folder, or an exporter's name list) would be
// refused if typed; an import turns each control character into a space instead.
TEST(DatasetMerge, ControlCharactersInClassNamesBecomeSpaces) {
  Fixture f;
  ImportedDataset d;
  d.format = "COCO";
  auto img = image(f.src("a.jpg"));
  picture(img.path, 1);
  img.boxes.push_back(pixel_box("a\nb", 0, 0, 10, 10));
  // U+2028 is a line separator that takes three bytes in UTF-8, yet it must turn into a single
  // space.
  img.boxes.push_back(pixel_box("c\u2028d", 0, 0, 10, 10));
  d.images = {img};
  auto r = f.merge(d);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->labels_added, (std::vector<std::string>{"a b", "c d"}));
  std::vector<std::string> names;
  auto labels = annotations::read_labels(*f.project);
  ASSERT_TRUE(labels);
  for (auto& l : *labels) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a b", "c d"}));
  // Both boxes must still find their labels, although the dataset's raw class names differ from
  // the cleaned ones.
  EXPECT_EQ(f.anns(f.id_of_hash_of(img.path)).size(), 2u);
}

TEST(DatasetMerge, KeypointTemplateReconciliation) {
  // Builds a one-image dataset with two objects: the first has the requested number of points, the
  // second just one, to exercise padding. A skeleton is set only along with names, and its link
  // from point 1 to itself is there to be discarded.
  auto pose_dataset = [](Fixture& f, size_t points, std::optional<std::vector<std::string>> names) {
    ImportedDataset d;
    d.format = "COCO";
    d.keypoint_names = std::move(names);
    if (d.keypoint_names) d.skeleton = {{0, 1}, {1, 1}};
    auto img = image(f.src("a.jpg"));
    picture(img.path, 7);
    std::vector<double> pts;
    for (size_t i = 0; i < points; ++i) pts.insert(pts.end(), {double(i), double(i), 2});
    img.keypoint_objects.push_back({"person", true, {0, 0, 50, 50}, true, pts});
    img.keypoint_objects.push_back({"person", true, {0, 0, 50, 50}, true, {1, 1, 2}});
    d.images = {img};
    return d;
  };
  std::vector<std::string> names17;
  for (int i = 0; i < 17; ++i) names17.push_back("n" + std::to_string(i));
  // A blank name, to see what the merge puts at that position.
  names17[3] = " ";

  {  // the built-in names stay
    Fixture f("pose");
    ASSERT_TRUE(f.merge(pose_dataset(f, 17, names17)));
    EXPECT_EQ(annotations::load_keypoint_template(*f.project)->name, "COCO 人体 17 点");
  }
  {  // generic names give way to the dataset's
    Fixture f("pose");
    annotations::Template generic{"g", {}, {}};
    // Numbering starts at 1 while indexes start at 0, so index 3 holds "点4".
    for (int i = 1; i <= 17; ++i) generic.points.push_back("点" + std::to_string(i));
    ASSERT_TRUE(annotations::replace_keypoint_template(*f.project, generic));
    auto r = f.merge(pose_dataset(f, 17, names17));
    ASSERT_TRUE(r) << r.error().cause;
    auto t = *annotations::load_keypoint_template(*f.project);
    EXPECT_EQ(t.name, "COCO 导入");
    EXPECT_EQ(t.points[0], "n0");
    EXPECT_EQ(t.points[3], "点4");  // a blank name keeps its place
    EXPECT_EQ(t.skeleton, (std::vector<std::array<uint64_t, 2>>{{0, 1}}));
  }
  {  // another count, no keypoint annotations yet: generic names; short objects padded
    Fixture f("pose");
    auto r = f.merge(pose_dataset(f, 5, std::nullopt));
    ASSERT_TRUE(r) << r.error().cause;
    auto t = *annotations::load_keypoint_template(*f.project);
    EXPECT_EQ(t.name, "COCO 导入");
    EXPECT_EQ(t.points, (std::vector<std::string>{"点1", "点2", "点3", "点4", "点5"}));
    EXPECT_TRUE(t.skeleton.empty());
    auto a = f.anns(f.id_of_hash_of(f.src("a.jpg")));
    ASSERT_EQ(a.size(), 2u);
    // Five points of three numbers each: the second object brought one point and the other four
    // were filled in.
    EXPECT_EQ(a[1].data["kpts"].size(), 15u);
  }
  {  // another count with keypoint annotations present: refused, no image added
    Fixture f("pose");
    picture(f.src("old.jpg"), 9);
    ASSERT_TRUE(images::add_image_files(*f.project, {f.src("old.jpg")}, true, std::nullopt, {}));
    auto label = annotations::insert_label(*f.project, "person", "#000000");
    // 17 points × 3 numbers, matching the 17-point template a new pose project starts with.
    std::vector<double> k17(51, 0.0);
    json kp = {{"box", {0, 0, 10, 10}}, {"kpts", k17}};
    ASSERT_TRUE(annotations::replace_annotations(*f.project, f.id_of_hash_of(f.src("old.jpg")),
                                                 {{label->id, "keypoints", kp, {}, "manual"}}));
    auto r = f.merge(pose_dataset(f, 5, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "数据集每个目标 5 个关键点，项目模板是 17 个点，而且项目里已经有关键点标注，没法合并");
    // Just old.jpg remains, so the refusal came before the dataset's picture was added.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM images"), 1);
  }
}

}  // namespace dataset_merge_test
