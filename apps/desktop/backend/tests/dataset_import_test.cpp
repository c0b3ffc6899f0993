/*
 * Tests the dataset readers directly on small folder trees, without a project or the harness. The
 * tests climb from the scanning and text helpers, through the COCO, VOC and YOLO readers, to
 * read_dataset_folder, which picks a reader from the folder's layout and the project's task. Each
 * test writes its files with put() into a temporary folder, reads them, and compares the resulting
 * ImportedDataset. Shapes are expected as the files give them, even with negative, zero or
 * infinite sizes; what is checked here is which entries are kept, under which class and with which
 * split.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "dataset_import/readers.hpp"
#include "dataset_import/scan.hpp"
#include "harness_client.hpp"
#include "support/json_strict.hpp"

namespace dataset_import_test {

using namespace tagloom;
using namespace tagloom::dataset_import;
using tagloom::testkit::TempDir;

namespace {

// The default content is a single letter, which is enough for the image files here because these
// tests need them only to exist under the right name. Calling it again for the same path replaces
// the content.
void put(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  // Binary mode keeps line ends and zero bytes as given. The stream is a temporary, so the file is
  // closed before the next statement reads it.
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the order of the input, so comparisons also check how the search sorted its results.
std::vector<std::string> rel(const fs::path& root, const std::vector<fs::path>& v) {
  std::vector<std::string> out;
  for (auto& p : v) out.push_back(p.lexically_relative(root).string());
  return out;
}

// Shows a missing value as a dash, which tells it apart from an empty string.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// The pointer leads into d.images and is valid only as long as that dataset is. It is null when no
// image has the path, so dereference it only for an image the test expects to be there.
const ImportedImage* find(const ImportedDataset& d, const fs::path& p) {
  for (auto& i : d.images)
    if (i.path.lexically_normal() == p.lexically_normal()) return &i;
  return nullptr;
}

}  // namespace

// ---- scanning ----

TEST(DatasetScan, SplitFromPathUsesWholeFolderNames) {
  struct Case {
    const char* path;
    const char* split;
  };
  // Folder names are compared whole and without regard to case, at different depths of the path.
  // train2017 and my_train therefore give no split, and neither does a last component called test.
  const Case cases[] = {
      {"/data/Train/images/a.jpg", "train"}, {"/data/images/VALID/a.jpg", "val"},
      {"/data/train2017/a.jpg", "-"},        {"/data/test", "-"},  // the file's own name is not a folder
      {"/test/dataset/images/a.jpg", "test"}, {"/x/testing/val/a.jpg", "val"},
      {"/x/Validation/a.jpg", "val"},        {"/x/my_train/a.jpg", "-"},
      {"a.jpg", "-"},
  };
  for (auto& c : cases) EXPECT_EQ(opt(split_from_path(c.path)), c.split) << c.path;
}

TEST(DatasetScan, NameIndexLowerCasesAndLastWins) {
  auto idx = index_images_by_name({"/A/IMG_1.JPG", "/B/img_1.jpg", "/C/Ünï.PNG"});
  // The first two names fold to the same key, so three paths leave two entries. Folding has to
  // cover letters outside ASCII too, as the third name shows.
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx.at("img_1.jpg"), fs::path("/B/img_1.jpg"));
  EXPECT_EQ(idx.at("ünï.png"), fs::path("/C/Ünï.PNG"));
}

TEST(DatasetScan, JsonArrayReaders) {
  auto strings = sorted_json::parse(R"(["a", 3, "b", null, ["c"]])");
  // Elements that are not strings are passed over, and the nested array is not searched, so "c" is
  // missing.
  EXPECT_EQ(next_json_string(&strings), (std::vector<std::string>{"a", "b"}));
  // A bare nullptr carries no JSON type to deduce, so the template argument has to be written out.
  EXPECT_TRUE(next_json_string<sorted_json>(nullptr).empty());
  auto notarray = sorted_json::parse(R"({"a": "b"})");
  EXPECT_TRUE(next_json_string(&notarray).empty());

  auto bones = sorted_json::parse(R"([[1,2],[2,3],[3,4],[0,1],[1.0,2],[2,3,9],"x",[-1,2],[1],[18446744073709551615,1]])");
  using P = std::pair<uint32_t, uint32_t>;
  // Pairs count from 1 in the file and from 0 in the result. With 3 points, [2,3] becomes {1,2},
  // and [2,3,9] gives the same pair again because its extra value is ignored and repeats are kept.
  // [3,4] and [0,1] are out of range, and 1.0 does not count as an integer.
  EXPECT_EQ(next_skeleton_pair(&bones, 3), (std::vector<P>{{0, 1}, {1, 2}, {1, 2}}));
  auto coco = sorted_json::parse("[[16, 14], [0, 1], [1, 18], [2.0, 3]]");
  // With 17 points, [16, 14] becomes {15, 13}, while [1, 18] goes one past the last point.
  EXPECT_EQ(next_skeleton_pair(&coco, 17), (std::vector<P>{{15, 13}}));
}

TEST(DatasetScan, CocoFileSearchDepthKeysAndLinks) {
  TempDir t;
  const std::string coco = R"({"images": [], "annotations": [], "categories": []})";
  // The three keys are there with values of the wrong type, and the file is still found: the
  // search looks for the keys, not for usable content. The upper-case extension must not matter
  // either.
  put(t / "Data.JSON", R"({"x": ["images", "annotations"], "categories": 1, "images": 2, "annotations": 3})");
  put(t / "a/b/x.json", coco);
  put(t / "a/b/c/deep.json", coco);                        // depth 4
  // Lacks "categories", so it is not taken for a COCO file.
  put(t / "partial.json", R"({"images": [], "annotations": []})");
  put(t / "notjson.txt", coco);
  // "images" in UTF-16 has zero bytes between the letters
  std::string utf16;
  // The braces build a two-character string, the letter followed by a zero byte. Parentheses would
  // mean a repeat count instead.
  for (char c : coco) utf16 += std::string{c, '\0'};
  put(t / "wide.json", utf16);
  put(t / "bad.json", coco + "\xff");
  TempDir other;
  put(other / "linked.json", coco);
  // Links to a file and to a folder are both left out, although the target would match.
  fs::create_symlink(other / "linked.json", t / "link.json");
  fs::create_directory_symlink(other.path(), t / "linkdir");
  // Upper-case letters sort before lower-case ones, so Data.JSON comes first.
  EXPECT_EQ(rel(t.path(), find_coco_files(t.path())), (std::vector<std::string>{"Data.JSON", "a/b/x.json"}));
}

TEST(DatasetScan, XmlSearchAnyDepthWithoutLinks) {
  TempDir t;
  put(t / "Annotations/1.xml");
  // Five folders down and still found, unlike the COCO search, which stops before a fourth level.
  put(t / "a/b/c/d/e/X.XML");
  put(t / "a/notes.txt");
  put(t / "z.xml.bak");
  TempDir other;
  put(other / "o.xml");
  fs::create_symlink(other / "o.xml", t / "l.xml");
  fs::create_directory_symlink(other.path(), t / "ld");
  // Links are skipped here too, and the extension must be the last one: z.xml.bak does not count.
  EXPECT_EQ(rel(t.path(), find_xml_files(t.path())), (std::vector<std::string>{"Annotations/1.xml", "a/b/c/d/e/X.XML"}));
}

TEST(DatasetScan, SubfoldersAndClassFoldersWithSplit) {
  TempDir t;
  put(t / "train/dog/1.jpg");
  put(t / "train/cat/1.jpg");
  put(t / "val/cat/1.jpg");
  put(t / "val/file.txt");
  put(t / ".cache/x");
  fs::create_directory_symlink(t / "val", t / "zlink");
  // Hidden folders and links to folders are listed here, unlike in the file searches above. Names
  // come back sorted.
  EXPECT_EQ(rel(t.path(), list_subfolders(t.path())), (std::vector<std::string>{".cache", "train", "val", "zlink"}));
  // A folder holding only files and a folder that does not exist give the same empty list, without
  // an error.
  EXPECT_TRUE(list_subfolders(t / "val/cat").empty());
  EXPECT_TRUE(list_subfolders(t / "missing").empty());
  std::vector<std::string> got;
  // The split comes from the name of each folder passed in, and its direct subfolders are the
  // classes. val/file.txt is no folder and yields nothing.
  for (auto& [s, p] : class_folders_with_split({t / "train", t / "val"}))
    got.push_back(opt(s) + ":" + p.lexically_relative(t.path()).string());
  EXPECT_EQ(got, (std::vector<std::string>{"train:train/cat", "train:train/dog", "val:val/cat"}));
}

TEST(DatasetText, DecimalNumbersUnquotingAndLines) {
  struct Num {
    const char* in;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An empty want means the text is refused. The whole text has to be a number, so a leading
  // blank, a decimal comma or a second point rejects it. Values too large become infinity and
  // values too small become 0 instead of failing.
  const Num nums[] = {{"12.5", 12.5}, {"-3", -3},      {"+1e2", 100},  {".5", 0.5},      {"5.", 5},
                      {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0}, {"INF", inf},     {"-Infinity", -inf},
                      {"", {}},       {"1,5", {}},     {"0x10", {}},   {"1e", {}},       {"#", {}},
                      {".", {}},      {"nan(1)", {}},  {" 1", {}},     {"1.2.3", {}},    {"e5", {}}};
  for (auto& n : nums) {
    auto got = parse_decimal(n.in);
    // Has to stop the test on a mismatch, because both values are dereferenced next.
    ASSERT_EQ(got.has_value(), n.want.has_value()) << n.in;
    if (got) {
      EXPECT_EQ(*got, *n.want) << n.in;
    }
  }
  // Checked apart from the table because NaN does not compare equal to itself.
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));

  struct Quote {
    const char* in;
    const char* want;
  };
  // Blanks outside the quotes go, the wide space U+3000 among them, and blanks inside stay. One
  // matching pair of quotes is removed, then a doubled single quote becomes one: 'x''y' loses its
  // outer quotes to x''y and ends as x'y. Unmatched quotes are left alone.
  const Quote quotes[] = {{" 'person' ", "person"}, {"\"car\"", "car"}, {"' a '", " a "}, {"'\"x'", "\"x"},
                          {"''", ""},               {"it's", "it's"}, {"\t bike\u3000", "bike"},
                          // single-quoted text as the writer escapes it
                          {"'x''y'", "x'y"},        {"'''a'", "'a"},  {"'a'''", "a'"}};
  for (auto& q : quotes) EXPECT_EQ(unquote_name(q.in), q.want) << q.in;

  // A carriage return is dropped only in front of a newline, which is why the lone one two lines
  // down survives. A final newline does not open another, empty line.
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(split_lines("").empty());
}

// ---- COCO ----

TEST(DatasetCoco, ImagesFoundThreeWaysWithSplitsFromFileOrFolder) {
  TempDir t;
  put(t / "images/0001.jpg");
  put(t / "ann/side.jpg");
  put(t / "raw/0003.jpg");
  put(t / "train/0004.jpg");
  put(t / "val2017/0005.jpg");
  // The four names cover the lookups: relative to the dataset root, beside the JSON file, and by
  // bare name anywhere, ignoring case. The third is written with a backslash, so only the part
  // after it can match raw/0003.jpg. The fourth exists nowhere and is left out without an error.
  put(t / "ann/instances_val2017.json", R"({"categories": [], "annotations": [], "images": [
      {"id": 1, "file_name": "images/0001.jpg"},
      {"id": 2, "file_name": "side.jpg"},
      {"id": 3, "file_name": "somewhere\\0003.JPG"},
      {"id": 4, "file_name": "missing.jpg"}]})");
  // Only the first two entries add images. The ids after them are a float, a string and 2^63, one
  // past the largest signed 64-bit value, all for a picture the other file has already listed; the
  // last entry has no file name.
  put(t / "annotations.json", R"({"categories": [], "annotations": [], "images": [
      {"id": 1, "file_name": "train/0004.jpg"}, {"id": 2, "file_name": "val2017/0005.jpg"},
      {"id": 5.0, "file_name": "images/0001.jpg"}, {"id": "6", "file_name": "images/0001.jpg"},
      {"id": 9223372036854775808, "file_name": "images/0001.jpg"}, {"id": 7}]})");
  auto d = read_coco_dataset(t.path(), find_coco_files(t.path()));
  ASSERT_TRUE(d) << d.error().cause;
  EXPECT_EQ(d->format, "COCO");
  std::vector<std::string> got;
  for (auto& i : d->images) got.push_back(i.path.lexically_relative(t.path()).string() + ":" + opt(i.split));
  // ann/… sorts before annotations.json; a file's split word beats the folders, and without one
  // only a folder named exactly by a split word counts.
  EXPECT_EQ(got, (std::vector<std::string>{"images/0001.jpg:val", "ann/side.jpg:val", "raw/0003.jpg:val",
                                           "train/0004.jpg:train", "val2017/0005.jpg:-"}));
}

TEST(DatasetCoco, ShapeRulesPerAnnotation) {
  TempDir t;
  put(t / "a.jpg");
  put(t / "b.jpg");
  std::string kp51 = "[";
  // Point i lies at (10+i, 20+i) and is marked visible only for odd i, so the span of the visible
  // points differs from the span of all 17.
  for (int i = 0; i < 17; ++i) kp51 += std::string(i ? "," : "") + std::to_string(10 + i) + "," + std::to_string(20 + i) + "," + (i % 2 ? "2" : "0");
  kp51 += "]";
  // The second category with id 2 replaces the first, so its name is "bb". The id "3" is a string
  // and does not count, which leaves category 3 to be called class_3. An empty keypoints list sets
  // no template, so "pose" supplies it, without the number among its names, and "later" comes too
  // late.
  put(t / "data.json", R"({"categories": [
        {"id": 1, "name": "person", "keypoints": [], "skeleton": [[1, 2]]},
        {"id": 2, "name": "b"}, {"id": 2, "name": "bb"}, {"id": "3", "name": "x"},
        {"id": 4, "name": "pose", "keypoints": ["p1", 5, "p2", "p3"], "skeleton": [[1, 3], [3, 4], [2, 2]]},
        {"id": 5, "name": "later", "keypoints": ["q"]}],
      "images": [{"id": 1, "file_name": "a.jpg"}, {"id": 2, "file_name": "b.jpg"}],
      "annotations": [
        {"image_id": 1, "category_id": 1, "keypoints": )" + kp51 + R"(, "bbox": [1, 2, 3, 4]},
        {"image_id": 1, "category_id": 1, "keypoints": )" + kp51 + R"(},
        {"image_id": 1, "category_id": 1, "keypoints": [5, 6, 2]},
        {"image_id": 1, "category_id": 1, "keypoints": [5, 6, 0], "segmentation": [[0,0,9,0,9,9]]},
        {"image_id": 1, "category_id": 1, "keypoints": [5, 6, 0], "bbox": [7, 8, 9, 10]},
        {"image_id": 2, "category_id": 2, "keypoints": [1, 2], "segmentation": [[0,0,9,0,9,9], [1,1,2,2,3,3]]},
        {"image_id": 2, "category_id": 2, "segmentation": {"counts": "abc", "size": [4, 4]}, "bbox": [1, 1, 2, 2]},
        {"image_id": 2, "category_id": 2, "segmentation": [[0,0,9,0,9]], "bbox": [10, 20, 0, 5]},
        {"image_id": 2, "category_id": 3, "segmentation": [], "bbox": [1, "2", 3, 4, 5]},
        {"image_id": 2, "category_id": -1, "bbox": [1, 2, 3]},
        {"image_id": 2, "category_id": 7, "segmentation": [["x", 0, 0, 1, 1, 2, 2]]},
        {"image_id": 3, "category_id": 2, "bbox": [1, 1, 1, 1]},
        {"image_id": 1.0, "category_id": 2, "bbox": [1, 1, 1, 1]},
        "junk"]})");
  auto d = read_coco_dataset(t.path(), {t / "data.json"});
  ASSERT_TRUE(d) << d.error().cause;
  ASSERT_TRUE(d->keypoint_names);
  EXPECT_EQ(*d->keypoint_names, (std::vector<std::string>{"p1", "p2", "p3"}));
  using P = std::pair<uint32_t, uint32_t>;
  // [1, 3] and [2, 2] fit the three named points and become {0, 2} and {1, 1}; [3, 4] points past
  // them.
  EXPECT_EQ(d->skeleton, (std::vector<P>{{0, 2}, {1, 1}}));

  auto& a = *find(*d, t / "a.jpg");
  // Five annotations of a.jpg carry points and four survive. The one dropped has no visible point
  // and no bbox, and its segmentation is not used in their place.
  ASSERT_EQ(a.keypoint_objects.size(), 4u);
  EXPECT_EQ(a.keypoint_objects[0].box, (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ(a.keypoint_objects[0].points.size(), 51u);
  // Without a box: the points with v > 0 span it (odd indexes 1..15: x 11..25, y 21..35).
  EXPECT_EQ(a.keypoint_objects[1].box, (std::array<double, 4>{11, 21, 14, 14}));
  // A single visible point spans nothing, so the derived box gets a width and height of 1.
  EXPECT_EQ(a.keypoint_objects[2].box, (std::array<double, 4>{5, 6, 1, 1}));
  // The given bbox is enough to keep an object whose only point is not visible.
  EXPECT_EQ(a.keypoint_objects[3].box, (std::array<double, 4>{7, 8, 9, 10}));
  EXPECT_TRUE(a.keypoint_objects[3].box_in_pixels && a.keypoint_objects[3].points_in_pixels);
  EXPECT_TRUE(a.polygons.empty());  // all-unplaced points without a box drop the whole annotation
  EXPECT_TRUE(a.boxes.empty());

  auto& b = *find(*d, t / "b.jpg");
  // Two values are too few for a point, so the first annotation falls through to its segmentation,
  // whose two rings give one polygon. In the class_7 ring the string is dropped and the six
  // numbers left make three points.
  ASSERT_EQ(b.polygons.size(), 2u);
  EXPECT_EQ(b.polygons[0].points, (std::vector<double>{0, 0, 9, 0, 9, 9}));
  EXPECT_EQ(b.polygons[0].class_name, "bb");
  EXPECT_EQ(b.polygons[1].class_name, "class_7");
  EXPECT_EQ(b.polygons[1].points, (std::vector<double>{0, 0, 1, 1, 2, 2}));
  std::vector<std::string> boxes;
  for (auto& x : b.boxes)
    boxes.push_back(x.class_name + " " + std::to_string(int(x.x)) + "," + std::to_string(int(x.y)) + "," +
                    std::to_string(int(x.w)) + "," + std::to_string(int(x.h)));
  // A bbox stands in when the segmentation is run-length data, too short or empty. Non-numbers are
  // dropped before the first four values are taken, so [1, "2", 3, 4, 5] reads as 1,3,4,5. The
  // bbox of three numbers gives nothing, and a width of 0 is passed on.
  EXPECT_EQ(boxes, (std::vector<std::string>{"bb 1,1,2,2", "bb 10,20,0,5", "class_3 1,3,4,5"}));
}

TEST(DatasetCoco, SameImageIdsPerFileAndFilesMergedForOneImage) {
  TempDir t;
  put(t / "a.jpg");
  put(t / "b.jpg");
  // Two files of one split describe a.jpg: its shapes are gathered whatever the listing order.
  put(t / "person_keypoints_train.json", R"({"categories": [{"id": 1, "name": "person", "keypoints": ["n"]}],
      "images": [{"id": 1, "file_name": "a.jpg"}],
      "annotations": [{"image_id": 1, "category_id": 1, "keypoints": [1, 1, 2], "bbox": [0, 0, 5, 5]}]})");
  // Id 1 is given to b.jpg and then to a.jpg, and annotations follow the later entry. Id 2 is
  // a.jpg as well, so both boxes end up on that one image.
  put(t / "instances_train.json", R"({"categories": [{"id": 1, "name": "dog"}],
      "images": [{"id": 1, "file_name": "b.jpg"}, {"id": 1, "file_name": "a.jpg"}, {"id": 2, "file_name": "a.jpg"}],
      "annotations": [{"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2]},
                      {"image_id": 2, "category_id": 1, "bbox": [3, 3, 2, 2]}]})");
  auto d = read_coco_dataset(t.path(), find_coco_files(t.path()));
  ASSERT_TRUE(d) << d.error().cause;
  ASSERT_EQ(d->images.size(), 2u);
  EXPECT_EQ(d->images[0].path, t / "b.jpg");  // listed first by the file read first; its id was taken over
  EXPECT_TRUE(d->images[0].boxes.empty());
  auto& a = d->images[1];
  EXPECT_EQ(a.path, t / "a.jpg");
  ASSERT_EQ(a.boxes.size(), 2u);
  EXPECT_EQ(a.boxes[0].class_name, "dog");
  ASSERT_EQ(a.keypoint_objects.size(), 1u);
  EXPECT_EQ(a.keypoint_objects[0].class_name, "person");
  EXPECT_EQ(opt(a.split), "train");
}

TEST(DatasetCoco, BrokenFilesFailAndMissingImagesGiveAnEmptyResult) {
  TempDir t;
  put(t / "none.json", R"({"categories": [], "annotations": [], "images": [{"id": 1, "file_name": "gone.jpg"}]})");
  // Without "categories" this file is passed over and does not fail the read. x.jpg exists, so the
  // empty result shows that the file was not used.
  put(t / "partial.json", R"({"images": [{"id": 1, "file_name": "x.jpg"}], "annotations": []})");
  put(t / "x.jpg");
  auto empty = read_coco_dataset(t.path(), {t / "none.json", t / "partial.json"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->images.empty());
  // With no category naming any points, the template is absent and not merely empty.
  EXPECT_FALSE(empty->keypoint_names);

  put(t / "bad.json", R"({"images": [], "annotations": [], "categories": [})");
  // One file that is not valid JSON fails the whole read, even next to a usable one.
  auto bad = read_coco_dataset(t.path(), {t / "none.json", t / "bad.json"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Json);
  auto gone = read_coco_dataset(t.path(), {t / "vanished.json"});
  ASSERT_FALSE(gone);
  // A file that cannot be opened is reported as Io, which tells it apart from broken JSON.
  EXPECT_EQ(gone.error().kind, ErrorKind::Io);
}

// ---- VOC ----

namespace {
// The objects are inserted as raw XML, so a test can add malformed or incomplete ones. There is no
// size element, and the reader must manage without it.
std::string voc(std::string_view filename, std::string_view objects) {
  return "<annotation><folder>VOC</folder><filename>" + std::string(filename) + "</filename>" + std::string(objects) +
         "</annotation>";
}
// Coordinates are text and not numbers, so that blanks, letters and "inf" can be written.
std::string obj(std::string_view name, std::string_view x0, std::string_view y0, std::string_view x1,
                std::string_view y1) {
  return "<object><name>" + std::string(name) + "</name><difficult>0</difficult><bndbox><xmin>" + std::string(x0) +
         "</xmin><ymin>" + std::string(y0) + "</ymin><xmax>" + std::string(x1) + "</xmax><ymax>" + std::string(y1) +
         "</ymax></bndbox></object>";
}
}  // namespace

TEST(DatasetVoc, StandardLayoutWithListsAndLookups) {
  TempDir t;
  for (auto n : {"000005", "000006", "000007", "000008", "000009"}) put(t / "JPEGImages" / (std::string(n) + ".jpg"));
  // Six objects, of which three are kept. The empty name element, the object without a bndbox and
  // the one with "x" as a coordinate are skipped, while a name of blanks counts as a name.
  put(t / "Annotations/000005.xml",
      "<?xml version=\"1.0\"?>\n" +
          voc("000005.jpg", obj("chair", "12.5", " 20 ", "40", "60") + obj("  ", "1", "1", "3", "3") +
                                "<object><name></name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>2</xmax><ymax>2</ymax></bndbox></object>" +
                                "<object><name>nobox</name></object>" + obj("bad", "1", "x", "3", "3") +
                                obj("rev", "50", "60", "10", "20")));
  put(t / "Annotations/000006.xml", voc("000006.png", ""));          // found through the stem
  put(t / "Annotations/000007.xml", voc("JPEGImages/000007.jpg", ""));  // folders in filename: stem again
  put(t / "Annotations/x.xml", voc("000008.JPG", obj("ns:cat", "1", "2", "3", "4")));  // case folded
  put(t / "Annotations/000009.xml", voc("gone.jpg", ""));           // stem finds 000009.jpg
  put(t / "Annotations/orphan.xml", voc("gone.jpg", ""));
  // Covers both line ends and a last line without one. 000006 is also in VAL.TXT, whose name is
  // matched without regard to case and whose entry wins over this one.
  put(t / "ImageSets/Main/train.txt", "000005\r\n000006\n000007");
  put(t / "ImageSets/Main/VAL.TXT", " 000006 \n");
  put(t / "ImageSets/Main/aeroplane_train.txt", "000008  1\n");
  put(t / "ImageSets/Main/trainval.txt", "000009\n");
  auto d = read_voc_dataset(t.path(), find_xml_files(t.path()));
  ASSERT_TRUE(d) << d.error().cause;
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->format, "VOC");
  std::vector<std::string> got;
  for (auto& i : (*d)->images) got.push_back(i.path.filename().string() + ":" + opt(i.split));
  // 000008 is only in a per-class list and 000009 only in trainval: the JPEGImages folder gives nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"000005.jpg:train", "000006.jpg:val", "000007.jpg:train",
                                           "000009.jpg:-", "000008.jpg:-"}));
  auto& b = (*d)->images[0].boxes;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].class_name, "chair");
  // Width and height are corner differences: 40 - 12.5 = 27.5 and 60 - 20 = 40.
  EXPECT_EQ(std::vector<double>({b[0].x, b[0].y, b[0].w, b[0].h}), (std::vector<double>{12.5, 20, 27.5, 40}));
  EXPECT_EQ(b[1].class_name, "");  // blanks only: an empty class text, not a skipped object
  // Reversed corners are passed on as negative sizes: 10 - 50 and 20 - 60 both give -40. The
  // reader does not swap or drop them.
  EXPECT_EQ(std::vector<double>({b[2].w, b[2].h}), (std::vector<double>{-40, -40}));
  EXPECT_TRUE(b[0].in_pixels);
  EXPECT_EQ((*d)->images[4].boxes.at(0).class_name, "ns:cat");
}

TEST(DatasetVoc, SkipsUnusableDocumentsAndMergesFilesOfOneImage) {
  TempDir t;
  put(t / "train/a.jpg");
  put(t / "val/b.jpg");
  // A document with a DOCTYPE is skipped as a whole. The next two are skipped as well, one for
  // broken XML and one for its root element, so a.jpg must not appear in the result.
  put(t / "x/1.xml", "<!DOCTYPE annotation [<!ENTITY e \"cat\">]>" + voc("a.jpg", obj("&e;", "1", "1", "5", "5")));
  put(t / "x/2.xml", "<annotation><filename>a.jpg</filename><object>");  // not well-formed
  put(t / "x/3.xml", "<settings><filename>a.jpg</filename></settings>");
  put(t / "x/4.xml", voc("b.jpg", obj("dog", "1", "1", "5", "5")));
  // Element names count without their namespace prefix, so this is an ordinary annotation of
  // b.jpg.
  put(t / "x/5.xml", "<a:annotation xmlns:a=\"u\"><a:filename>b.jpg</a:filename>" + obj("cat", "0", "0", "1", "1") +
                         "</a:annotation>");
  // The CDATA part and the text after it are joined into "cat". The corners go through the decimal
  // parser, which accepts both 1e1 and inf.
  put(t / "x/6.xml", voc("b.jpg", obj("<![CDATA[c]]>at", "0", "0", "1e1", "inf")));
  put(t / "x/7.xml", voc("<!-- c -->b.jpg", obj("skipped", "0", "0", "1", "1")));
  auto d = read_voc_dataset(t.path(), find_xml_files(t.path()));
  ASSERT_TRUE(d && *d);
  // Three usable files describe b.jpg and are merged into one image, with their boxes in file
  // order.
  ASSERT_EQ((*d)->images.size(), 1u);
  auto& img = (*d)->images[0];
  EXPECT_EQ(img.path, t / "val/b.jpg");
  EXPECT_EQ(opt(img.split), "val");
  std::vector<std::string> names;
  for (auto& b : img.boxes) names.push_back(b.class_name);
  // 7.xml's filename starts with a comment, so it has none, and the stem "7" finds nothing either.
  EXPECT_EQ(names, (std::vector<std::string>{"dog", "cat", "cat"}));
  EXPECT_EQ(img.boxes[2].w, 10);
  EXPECT_TRUE(std::isinf(img.boxes[2].h));

  TempDir only_bad;
  put(only_bad / "a.jpg");
  put(only_bad / "a.xml", "<settings/>");
  auto none = read_voc_dataset(only_bad.path(), find_xml_files(only_bad.path()));
  ASSERT_TRUE(none);
  // With no usable document the read succeeds and returns no dataset. That is kept apart from an
  // error, so format detection can go on to try YOLO.
  EXPECT_FALSE(*none);
}

TEST(DatasetVoc, DeeplyNestedDocumentIsWalkedWithoutRecursion) {
  TempDir t;
  put(t / "a.jpg");
  std::string deep;
  // A walk that made one call per level could run out of stack at this depth.
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  for (int i = 0; i < 100000; ++i) deep += "</n>";
  // The nesting sits before the boxes, so the walk must come back out of it to find them.
  put(t / "a.xml", "<annotation><filename>a.jpg</filename>" + deep + obj("cat", "1", "1", "5", "5") + "</annotation>");
  auto d = read_voc_dataset(t.path(), find_xml_files(t.path()));
  ASSERT_TRUE(d && *d);
  ASSERT_EQ((*d)->images.size(), 1u);
  ASSERT_EQ((*d)->images[0].boxes.size(), 1u);
  EXPECT_EQ((*d)->images[0].boxes[0].class_name, "cat");
}

TEST(DatasetVoc, UnreadableAnnotationFileFailsTheRead) {
  TempDir t;
  put(t / "a.jpg");
  put(t / "a.xml", voc("a.jpg", ""));
  // The byte is not valid UTF-8, and that fails the whole read, whereas a document that is merely
  // malformed is skipped. The good file in front of it does not help.
  put(t / "b.xml", "<annotation>\xff</annotation>");
  auto r = read_voc_dataset(t.path(), {t / "a.xml", t / "b.xml"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

// ---- YOLO ----

namespace {
// Names of the classes used by one label line per class number 0..n-1.
std::vector<std::string> yolo_names(const std::string& yaml, const std::string& yaml_file = "data.yaml",
                                    int classes = 4) {
  // Label line i uses class i, so the box names come back in class order. A number without a name
  // shows up as class_N, which makes it visible where the list of names ends.
  TempDir t;
  put(t / yaml_file, yaml);
  put(t / "images/a.jpg");
  std::string labels;
  for (int i = 0; i < classes; ++i) labels += std::to_string(i) + " 0.5 0.5 0.2 0.2\n";
  put(t / "labels/a.txt", labels);
  auto d = read_yolo_dataset(t.path());
  // The failure is returned as a single name, so the comparison prints its cause.
  if (!d) return {"error: " + d.error().cause};
  std::vector<std::string> out;
  for (auto& b : d->images.at(0).boxes) out.push_back(b.class_name);
  return out;
}
}  // namespace

TEST(DatasetYolo, ClassNamesFromDescriptionBracketAndBlockForms) {
  struct Case {
    const char* yaml;
    std::vector<std::string> names;
  };
  // A bracket list has to close on its own line, and empty items are dropped. A block list skips
  // blank and comment lines and ends at the next key. In the numbered form the numbers only sort
  // the names: with 0: a and 2: c, class 1 is c and class 2 has no name. Keys such as 0x1, '1' or
  // person are not numbers and are ignored. When names appears twice, the first list is used.
  const std::vector<Case> cases = {
      {"names: ['person', \"car\", bike]", {"person", "car", "bike", "class_3"}},
      {"path: x\n  names: [a, , b]\nnames: [z]", {"a", "b", "class_2", "class_3"}},
      {"names: [a, b]  # two", {"a", "b]  # two", "class_2", "class_3"}},
      {"names: [\n  a,\n  b]", {"class_0", "class_1", "class_2", "class_3"}},
      {"names:\n  - person\n  # comment\n\n  - 'car'\nnc: 2\n- after", {"person", "car", "class_2", "class_3"}},
      {"names:\n- person\n- car\n", {"person", "car", "class_2", "class_3"}},
      {"names:\n  1: b\n  0: a\n", {"a", "b", "class_2", "class_3"}},
      {"names:\n  0: a\n  2: c\n", {"a", "c", "class_2", "class_3"}},
      {"names:\n  +0: a\n  0x1: b\n  person: p\n  '1': q\n  1 b\n", {"a", "class_1", "class_2", "class_3"}},
      {"names:\n  0: ''\n  1: x\n", {"", "x", "class_2", "class_3"}},
      {"names:\n  1: one\n  - dash\n  1: again\n", {"one", "dash", "again", "class_3"}},
      {"names: {0: a, 1: b}\nnc: 2", {"class_0", "class_1", "class_2", "class_3"}},
      {"names:\r\n  0: a\r\n  1: b\r\n", {"a", "b", "class_2", "class_3"}},
  };
  for (auto& c : cases) EXPECT_EQ(yolo_names(c.yaml), c.names) << c.yaml;
}

TEST(DatasetYolo, DescriptionAndNameListFilesInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> names;
  };
  // A description file without names, or one with invalid UTF-8, gives way to the next source.
  // classes.txt comes before obj.names and ends the search even when it is empty. Its lines are
  // trimmed and blank ones dropped, but quotes and # stay part of the name.
  const std::vector<Case> cases = {
      {{{"data.yaml", "nc: 2"}, {"dataset.yaml", "names: [x, y]"}}, {"x", "y"}},
      {{{"data.yaml", "names:\nnc: 1"}, {"classes.txt", " a \n\n#b\n'c'"}}, {"a", "#b", "'c'"}},
      {{{"classes.txt", ""}, {"obj.names", "a\nb"}}, {}},
      {{{"data.yaml", "names: [\xff]"}, {"obj.names", "n1\r\nn2\r\n"}}, {"n1", "n2"}},
      {{{"labels.txt", "only"}}, {"only"}},
  };
  for (auto& c : cases) {
    TempDir t;
    for (auto& [f, text] : c.files) put(t / f, text);
    put(t / "images/a.jpg");
    put(t / "labels/a.txt", "0 .5 .5 .1 .1\n1 .5 .5 .1 .1\n2 .5 .5 .1 .1");
    auto d = read_yolo_dataset(t.path());
    ASSERT_TRUE(d);
    std::vector<std::string> got;
    // Leaves out the made-up names, so an expected list holds just what the files supplied, and an
    // empty one means that no name was found.
    for (auto& b : d->images.at(0).boxes)
      if (b.class_name.rfind("class_", 0) != 0) got.push_back(b.class_name);
    EXPECT_EQ(got, c.names) << c.files[0].second;
  }
}

TEST(DatasetYolo, LabelLinesAndLabelFileLocation) {
  TempDir t;
  put(t / "data.yaml", "names: [a, b, c]");
  put(t / "set/images/train/a.jpg");
  // The count of numbers decides: 5 make a box, and an odd count from 7 up makes a polygon, while
  // 4, 6 and 8 are skipped. The class number is cut to an unsigned integer, so -1 and nan give
  // class 0, 2.9 gives class 2, and 1e30 stops at the largest 64-bit value.
  put(t / "set/labels/train/a.txt",
      "0 0.5 0.5 0.2 0.2 # note\r\n"
      "1 0.1 0.2 0.3\r\n"                       // 4 numbers
      "1 1 2 3 4 5\r\n"                         // 6
      "2 0.1 0.1 0.9 0.1 0.5 0.9\r\n"           // 7: polygon of 3 points
      "2 1 2 3 4 5 6 7 8\r\n"                   // 9: polygon of 4 points
      "1 1 2 3 4 5 6 7\r\n"                     // 8
      "-1 .5 .5 .5 .5\r\n2.9 .5 .5 .5 .5\r\n1e30 .5 .5 .5 .5\r\nnan .5 .5 .5 .5\r\n"
      "0 inf -inf nan 1\r\n");
  // The folder name matches in any case, and only the last extension is exchanged, which gives
  // photo.small.txt.
  put(t / "Images/x/photo.small.png");
  put(t / "labels/x/photo.small.txt", "1 .5 .5 .5 .5");
  put(t / "images/a/images/b/c.jpg");
  put(t / "images/a/labels/b/c.txt", "2 .5 .5 .5 .5");
  put(t / "labels/a/images/b/c.txt", "0 .5 .5 .5 .5");  // the outer "images" is not the one replaced
  put(t / "beside/d.jpg");
  // Outside an "images" folder the label file is looked for next to the picture.
  put(t / "beside/d.txt", "1 .5 .5 .5 .5");
  put(t / "images/val/e.jpg");                           // no label file: kept without shapes
  auto d = read_yolo_dataset(t.path());
  ASSERT_TRUE(d) << d.error().cause;
  EXPECT_FALSE(d->keypoint_names);
  // Five pictures were written and each one is kept, whether it has labels or not.
  ASSERT_EQ(d->images.size(), 5u);

  auto& a = *find(*d, t / "set/images/train/a.jpg");
  EXPECT_EQ(opt(a.split), "train");
  std::vector<std::string> boxes;
  for (auto& b : a.boxes) boxes.push_back(b.class_name);
  EXPECT_EQ(boxes, (std::vector<std::string>{"a", "a", "c", "class_18446744073709551615", "a", "a"}));
  EXPECT_FALSE(a.boxes[0].in_pixels);
  EXPECT_EQ(std::vector<double>({a.boxes[0].x, a.boxes[0].y, a.boxes[0].w, a.boxes[0].h}),
            (std::vector<double>{0.5, 0.5, 0.2, 0.2}));
  EXPECT_TRUE(std::isinf(a.boxes[5].x) && std::isnan(a.boxes[5].w));  // passed on as read
  ASSERT_EQ(a.polygons.size(), 2u);
  EXPECT_EQ(a.polygons[0].points, (std::vector<double>{0.1, 0.1, 0.9, 0.1, 0.5, 0.9}));
  EXPECT_EQ(a.polygons[1].points.size(), 8u);

  EXPECT_EQ(find(*d, t / "Images/x/photo.small.png")->boxes.at(0).class_name, "b");
  EXPECT_EQ(find(*d, t / "images/a/images/b/c.jpg")->boxes.at(0).class_name, "c");
  EXPECT_EQ(find(*d, t / "beside/d.jpg")->boxes.at(0).class_name, "b");
  auto& e = *find(*d, t / "images/val/e.jpg");
  EXPECT_EQ(opt(e.split), "val");
  EXPECT_FALSE(e.has_shapes());
}

TEST(DatasetYolo, PoseShapesWithTwoAndThreeValuesPerPoint) {
  struct Case {
    const char* yaml;
    const char* line;
    std::vector<double> points;  // empty: the line gives no object
  };
  // A line needs 5 + points × values numbers, so [2, 3] takes 11; with 5 or 10 it gives no object,
  // not even a box. Two values per point are filled up to three: (.3, 0) gets 2 for visible, while
  // (0, 0) and (-.1, -.2) become 0, 0, 0 and -.1, -.2, 0. In the last case the first two shapes
  // are unusable and the third applies.
  const std::vector<Case> cases = {
      {"kpt_shape: [2, 3]", "0 .5 .5 .2 .2 .1 .2 2 .3 .4 1", {.1, .2, 2, .3, .4, 1}},
      {"kpt_shape: [3, 2]", "0 .5 .5 .2 .2 0 0 -.1 -.2 .3 0", {0, 0, 0, -.1, -.2, 0, .3, 0, 2}},
      {"kpt_shape: [2, 3]", "0 .5 .5 .2 .2", {}},
      {"kpt_shape: [2, 3]", "0 .5 .5 .2 .2 .1 .2 2 .3 .4", {}},
      {"kpt_shape: [17, 1]\nkpt_shape: [0, 3]\nkpt_shape: [1, 3]", "0 .5 .5 .2 .2 .1 .2 1", {.1, .2, 1}},
  };
  for (auto& c : cases) {
    TempDir t;
    put(t / "data.yaml", std::string("names: [p]\n") + c.yaml);
    put(t / "images/a.jpg");
    put(t / "labels/a.txt", c.line);
    auto d = read_yolo_dataset(t.path());
    ASSERT_TRUE(d) << c.yaml;
    // The template is there even when the label line gives no object, because it comes from the
    // description file alone.
    ASSERT_TRUE(d->keypoint_names) << c.yaml;
    auto& img = d->images.at(0);
    EXPECT_TRUE(img.boxes.empty() && img.polygons.empty()) << c.yaml;
    if (c.points.empty()) {
      EXPECT_TRUE(img.keypoint_objects.empty()) << c.yaml << " " << c.line;
      continue;
    }
    ASSERT_EQ(img.keypoint_objects.size(), 1u) << c.yaml;
    EXPECT_EQ(img.keypoint_objects[0].points, c.points) << c.yaml;
    EXPECT_FALSE(img.keypoint_objects[0].box_in_pixels || img.keypoint_objects[0].points_in_pixels);
    EXPECT_EQ(img.keypoint_objects[0].class_name, "p");
  }

  // The shape may come from a later description file; names come from the first that has them.
  TempDir t;
  // A shape with one number is unusable, so the search for it goes on to data.yml although the
  // names are already settled.
  put(t / "data.yaml", "names: [a]\nkpt_shape: [4]");
  put(t / "data.yml", "kpt_shape: [17, 3]");
  put(t / "images/a.jpg");
  auto d = read_yolo_dataset(t.path());
  ASSERT_TRUE(d && d->keypoint_names);
  ASSERT_EQ(d->keypoint_names->size(), 17u);
  EXPECT_EQ(d->keypoint_names->front(), "点1");
  EXPECT_EQ(d->keypoint_names->back(), "点17");
  EXPECT_TRUE(d->skeleton.empty());
}

TEST(DatasetYolo, ReadFailures) {
  {
    TempDir t;
    put(t / "images/a.jpg");
    // The first line is good, but the invalid byte after it fails the read. Nothing is imported
    // from half a label file.
    put(t / "labels/a.txt", "0 .5 .5 .1 .1\n\xfe");
    auto d = read_yolo_dataset(t.path());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::Io);
  }
  {
    TempDir t;
    put(t / "images/a.jpg");
    fs::create_directories(t / "labels/a.txt");  // something is there, and it cannot be read
    // A missing label file is fine, as shown above with e.jpg, but one that exists and cannot be
    // read is an error.
    auto d = read_yolo_dataset(t.path());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::Io);
  }
  {
    // A point count past the template's limit would make every object unusable.
    TempDir t;
    put(t / "data.yaml", "kpt_shape: [101, 3]");
    put(t / "images/a.jpg");
    auto d = read_yolo_dataset(t.path());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().cause, "关键点最多 100 个");
    // A run of digits too long for 64 bits is dropped, so 5 becomes the point count.
    put(t / "data.yaml", "kpt_shape: [99999999999999999999999, 5, 3]");
    auto ok = read_yolo_dataset(t.path());
    ASSERT_TRUE(ok && ok->keypoint_names);
    // Dropping the long number leaves 5 and 3, read as five points of three values.
    EXPECT_EQ(ok->keypoint_names->size(), 5u);
  }
}

// ---- detection ----

TEST(DatasetDetect, ClassFolders) {
  struct Case {
    std::vector<const char*> files;
    std::vector<std::string> want;  // "class:split:relative path"
  };
  // When each top folder is named like a split, the level below holds the classes, and Training
  // and VALIDATION count here. One other folder, such as cats, turns train and val into ordinary
  // classes. Pictures deeper down belong to their class folder. Hidden folders, annotation folders
  // and folders without pictures are left out, and class names are trimmed while the paths keep
  // their blanks.
  const std::vector<Case> cases = {
      {{"cat/1.jpg", "dog/2.png", "dog/sub/3.jpg", "top.jpg"},
       {"cat:-:cat/1.jpg", "dog:-:dog/2.png", "dog:-:dog/sub/3.jpg"}},
      {{"train/cat/1.jpg", "train/dog/2.jpg", "val/cat/3.jpg", "train/loose.jpg"},
       {"cat:train:train/cat/1.jpg", "dog:train:train/dog/2.jpg", "cat:val:val/cat/3.jpg"}},
      {{"Training/cat/1.jpg", "VALIDATION/cat/2.jpg"},
       {"cat:train:Training/cat/1.jpg", "cat:val:VALIDATION/cat/2.jpg"}},
      {{"train/a/1.jpg", "val/2.jpg", "cats/3.jpg"},
       {"cats:-:cats/3.jpg", "train:-:train/a/1.jpg", "val:-:val/2.jpg"}},
      {{" cats /1.jpg", ".git/2.jpg", "Annotations/3.jpg", "ANNOTATIONS/4.jpg", "e/5.txt"}, {"cats:-: cats /1.jpg"}},
  };
  for (auto& c : cases) {
    TempDir t;
    for (auto f : c.files) put(t / f);
    auto d = read_dataset_folder(t.path(), "classify");
    ASSERT_TRUE(d) << c.files[0] << ": " << d.error().cause;
    EXPECT_EQ(d->format, "分类文件夹");
    std::vector<std::string> got;
    for (auto& i : d->images)
      got.push_back(opt(i.tag) + ":" + opt(i.split) + ":" + i.path.lexically_relative(t.path()).string());
    EXPECT_EQ(got, c.want) << c.files[0];
  }
  TempDir empty;
  put(empty / "a.jpg");
  // A COCO file would win for the other tasks, but for classify only class folders are considered.
  put(empty / "ann.json", R"({"images": [], "annotations": [], "categories": []})");
  auto r = read_dataset_folder(empty.path(), "classify");
  ASSERT_FALSE(r);
  // Searching backwards from position 0 tests for a prefix, so the rest of the message is free to
  // change.
  EXPECT_EQ(r.error().cause.rfind("没有识别出分类数据集", 0), 0u);
}

TEST(DatasetDetect, LayoutOrderAndFailures) {
  // The same folder is extended step by step below, so each new layout competes with those already
  // there. COCO is preferred to VOC, and VOC to YOLO.
  const std::string unknown =
      "没有识别出数据集格式。支持 YOLO（images + labels + data.yaml）、COCO（json）、VOC（Annotations/*.xml）";
  TempDir t;
  put(t / "images/a.jpg");
  put(t / "labels/a.txt", "");
  put(t / "Annotations/a.xml", "<settings/>");
  auto r = read_dataset_folder(t.path(), "detect");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, unknown);  // empty label files are no dataset

  put(t / "labels/a.txt", "0 .5 .5 .1 .1");
  r = read_dataset_folder(t.path(), "detect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "YOLO");  // xml files that lead nowhere give way to YOLO
  put(t / "data.yaml", "kpt_shape: [1, 2]");
  // One point of two values makes 5 + 2 = 7 numbers. Without kpt_shape the same line would be a
  // polygon.
  put(t / "labels/a.txt", "0 .5 .5 .1 .1 .2 .2");
  r = read_dataset_folder(t.path(), "pose");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "YOLO-pose");

  // The XML file now leads to an image, so VOC takes over although the YOLO files are unchanged.
  put(t / "Annotations/a.xml", voc("a.jpg", ""));
  r = read_dataset_folder(t.path(), "segment");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "VOC");

  put(t / "a/b/ann.json", R"({"images": [], "annotations": [], "categories": []})");
  r = read_dataset_folder(t.path(), "detect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "COCO");  // COCO wins, even with no image found
  EXPECT_TRUE(r->images.empty());

  // An empty path, a regular file and a missing folder are refused with one message, before any
  // format is tried.
  for (auto bad : {fs::path(), t / "data.yaml", t / "missing"}) {
    auto e = read_dataset_folder(bad, "detect");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().cause, "请选择数据集所在的文件夹") << bad;
  }
}

}  // namespace dataset_import_test
