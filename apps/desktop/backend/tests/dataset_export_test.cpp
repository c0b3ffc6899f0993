/*
 * Tests the dataset exporter without a database: images, shapes and options are built by hand and
 * passed to the same functions the real export uses. The small rules come first, namely option
 * parsing, split planning, shape checks, file and folder names, and number text. Then
 * write_dataset is run for the YOLO, COCO, VOC and class-folder layouts, and the results are read
 * back by a Python script or compared with exact bytes and hashes. The last part drives the step
 * runner that spreads pictures and labels over threads, which must end just as a plain loop over
 * the images would, including on errors and exceptions.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

#include "dataset_export/class_folders.hpp"
#include "dataset_export/layouts.hpp"
#include "dataset_export/names.hpp"
#include "dataset_export/records.hpp"
#include "dataset_export/selection.hpp"
#include "dataset_export/splits.hpp"
#include "dataset_export/text.hpp"
#include "dataset_export/writer.hpp"
#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"

namespace dataset_export_test {

using namespace tagloom;
using namespace tagloom::dataset_export;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// Has a Python script read the exported folder and print one JSON object, keyed by relative path,
// with entries such as text, yaml, json, xml, size and links. The parsers are thus independent of
// the C++ code that wrote the files. Needs python3 on the path.
json read_back(const fs::path& dir) {
  ProcessBuilder b("python3");
  b.arg(std::string(TAGLOOM_FIXTURES) + "/dataset_export/read_back.py").arg(dir.string());
  auto r = run_captured(b);
  // The message carries the script's error output if it ran and failed, or the start error if it
  // could not be run. Throwing ends the test at once, so no later check works on an empty result.
  if (!r || !r->status.success()) throw std::runtime_error("read_back failed: " + (r ? r->err : r.error().cause));
  return parse_json_strict(r->out).value();
}

std::string slurp(const fs::path& p) { return read_file(p).value(); }

void touch(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The default size is 100 by 200, so x is divided by 100 and y by 200. A width and height mixed up
// would show in the expected fractions.
ExportImage image(int64_t id, const fs::path& src, std::string split = "train", uint32_t w = 100, uint32_t h = 200) {
  ExportImage im;
  im.image_id = id;
  im.source_path = src;
  im.file_name = src.filename().string();
  im.width = w;
  im.height = h;
  im.split = std::move(split);
  return im;
}

ExportOptions options(Format f, const fs::path& out, bool copy = false) {
  ExportOptions o;
  o.format = f;
  o.out_dir = out.string();
  o.copy_files = copy;
  return o;
}

// The second member, which supplies the keypoint template, stays empty here, so exports with this
// source must work without calling it.
WriterSource detect_source() { return {"detect", {}}; }

// The template is handed over as a callable returning a Result, so the source can be built before
// anyone asks for the points. The skeleton holds pairs of zero-based point indexes.
WriterSource pose_source(std::vector<std::string> points, std::vector<std::array<uint32_t, 2>> skeleton) {
  return {"pose", [points, skeleton] { return Result<PointTemplate>(PointTemplate{points, skeleton}); }};
}

// Base for the tests that compare translated messages or the translated text inside exported
// files.
struct ZhLanguage : ::testing::Test {
  void SetUp() override { i18n::set_language("zh"); }
};

}  // namespace

// ---------------------------------------------------------------- records

TEST(ExportOptionsRead, BothFormsAndTheirRefusals) {
  // Rows with an error use only the first two members. For accepted rows the remaining members are
  // what the parsed options must hold.
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
    Format format = Format::Yolo;
    bool only_reviewed = false;
    SplitRatios ratios{};
    bool copy = false;
  };
  // Options come either as an array in the order format, folder, only reviewed, ratios, copy, or
  // as an object. Left-out values get defaults, such as ratios 0.8/0.2/0, but an explicit null is
  // refused. Ratios are kept as given, so 8, 2, 0 is not scaled here, and an unknown key is
  // ignored.
  std::vector<Case> cases = {
      {R"(["yolo", "/o"])", nullptr, Format::Yolo, false, {0.8, 0.2, 0}, false},
      {R"(["voc", "/o", true, [0.7, 0.2, 0.1], true])", nullptr, Format::Voc, true, {0.7, 0.2, 0.1}, true},
      {R"({"format":"voc","outDir":"/o","onlyReviewed":true,"ratios":[0.7,0.2,0.1],"copyFiles":true})", nullptr,
       Format::Voc, true, {0.7, 0.2, 0.1}, true},
      {R"({"format":"coco","outDir":"/o","note":"ignored"})", nullptr, Format::Coco, false, {0.8, 0.2, 0}, false},
      {R"(["cls", "/o", false, [8, 2, 0]])", nullptr, Format::Cls, false, {8, 2, 0}, false},
      {R"(["yolo"])", "invalid length 1, expected struct ExportOptions with 2 to 5 elements"},
      {R"(["yolo", "/o", false, [0.8, 0.2, 0], false, 1])",
       "invalid length 6, expected struct ExportOptions with 2 to 5 elements"},
      {R"({"format":"yolo"})", "missing field `outDir`"},
      {R"({"outDir":"/o"})", "missing field `format`"},
      {R"({"format":"YOLO","outDir":"/o"})", "unknown variant \"YOLO\", expected one of `yolo`, `coco`, `voc`, `cls`"},
      {R"({"format":"yolo","outDir":"/o","ratios":null})", "invalid type: null, expected an array of three numbers"},
      {R"({"format":"yolo","outDir":"/o","copyFiles":null})", "invalid type: null, expected a boolean"},
      {R"({"format":"yolo","outDir":"/o","ratios":[1, 2]})", "invalid length 2, expected an array of three numbers"},
      {R"({"format":"yolo","outDir":"/o","ratios":[1, "2", 0]})", "invalid type: string \"2\", expected f64"},
      {R"({"format":"yolo","outDir":7})", "invalid type: integer `7`, expected a string"},
      {R"("yolo")", "invalid type: string \"yolo\", expected struct ExportOptions"},
  };
  for (auto& c : cases) {
    auto r = read_export_options(parse_json_strict(c.input).value());
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
      // A refused input has no options to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    EXPECT_EQ(r->format, c.format) << c.input;
    EXPECT_EQ(r->out_dir, "/o");
    EXPECT_EQ(r->only_reviewed, c.only_reviewed) << c.input;
    EXPECT_EQ(r->copy_files, c.copy) << c.input;
    EXPECT_DOUBLE_EQ(r->ratios.train, c.ratios.train) << c.input;
    EXPECT_DOUBLE_EQ(r->ratios.val, c.ratios.val) << c.input;
    EXPECT_DOUBLE_EQ(r->ratios.test, c.ratios.test) << c.input;
  }
}

// Compares the whole string, so key order and spacing count too. The Chinese folder name must
// appear as it is, without escapes.
TEST(ExportResultJson, CompactInItsFixedOrderWithoutPlacedFiles) {
  ExportResult r;
  r.out_dir = "/tmp/导出";
  r.classes = {"cat", "dog"};
  // Filled in on purpose: the list of placed files is for callers inside the program and must not
  // show up in the JSON.
  r.placed_files = {{"/tmp/x.jpg", 3}};
  r.images = 5;
  r.boxes = 4;
  r.polys = 3;
  r.tags = 2;
  r.kpts = 1;
  r.train = 3;
  r.val = 1;
  r.test = 1;
  EXPECT_EQ(export_result_json(r),
            R"({"outDir":"/tmp/导出","images":5,"boxes":4,"polys":3,"tags":2,"kpts":1,"train":3,"val":1,"test":1,)"
            R"("classes":["cat","dog"],"failures":[]})");
}

// ---------------------------------------------------------------- splits

TEST(SplitPlan, CountsPerRatiosAndSize) {
  struct Case {
    SplitRatios r;
    uint64_t count;
    uint64_t val, test;
  };
  // Each share is its ratio divided by the sum of the three, times the count, rounded. For 1/5/5
  // and 4 images, val is 20/11 = 1.8, so 2. Test would also be 2, but 4 - 2 val - 1 train leaves
  // only 1. Train is never computed, it is what remains.
  std::vector<Case> cases = {
      {{0.8, 0.2, 0}, 0, 0, 0},
      {{0.8, 0.2, 0}, 1, 0, 0},     // round(0.2) = 0 and no lift for a lone image
      {{1, 1, 0}, 1, 0, 0},         // a lone image goes to train, never to val
      {{0.8, 0.2, 0}, 2, 1, 0},     // round(0.4) = 0 lifted to 1
      {{0.7, 0.2, 0.1}, 10, 2, 1},  //
      {{1, 0, 1}, 3, 0, 2},         // no lift without val; test capped at 3 - 0 - 1
      {{0.01, 0.99, 0}, 10, 9, 0},  // val never takes every image
      {{1, 1, 0}, 2, 1, 0},         // round(1) = 1
      {{1, 50, 0}, 4, 3, 0},        // round(3.9) = 4 capped at 3
      {{1, 5, 5}, 4, 2, 1},         // test capped at what val leaves over, minus the train image
      {{8, 2, 0}, 10, 2, 0},        // same as 0.8, 0.2
  };
  for (auto& c : cases) {
    auto p = plan_splits(c.r, c.count);
    EXPECT_EQ(p.val, c.val) << c.r.train << "/" << c.r.val << "/" << c.r.test << " x" << c.count;
    EXPECT_EQ(p.test, c.test) << c.r.train << "/" << c.r.val << "/" << c.r.test << " x" << c.count;
  }
  // The plan stores no total: positions 0 and 1 are val, position 2 is test, and whatever comes
  // after is train.
  SplitPlan p{2, 1};
  EXPECT_EQ(split_at(p, 0), "val");
  EXPECT_EQ(split_at(p, 1), "val");
  EXPECT_EQ(split_at(p, 2), "test");
  EXPECT_EQ(split_at(p, 3), "train");
}

TEST(SplitPlan, RatioValidity) {
  double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SplitRatios r;
    bool ok;
  };
  // Train must be above zero and all three must be finite and not negative. NaN needs its own
  // care, since every comparison with it is false and a plain test for negative values would let
  // it through. Negative zero is accepted because it is not below zero.
  std::vector<Case> cases = {{{0.8, 0.2, 0}, true}, {{1, 0, 0}, true},       {{0, 1, 0}, false},
                             {{0.8, -0.1, 0.3}, false}, {{inf, 0, 0}, false}, {{0.8, nan, 0}, false},
                             {{0.8, 0.2, -0.0}, true}};
  for (auto& c : cases) EXPECT_EQ(ratios_valid(c.r), c.ok) << c.r.train << "/" << c.r.val << "/" << c.r.test;
}

// ---------------------------------------------------------------- shapes and names

TEST(AddExportShape, KeepsOnlyDataThatFitsItsType) {
  // Data that does not fit is dropped without an error, so the three counts are the whole outcome
  // of a case.
  struct Case {
    const char* type;
    const char* data;
    size_t boxes, polys, kpts;
  };
  // A box needs exactly four finite numbers and a positive size, but it may start outside the
  // image. A polygon needs at least three points and an even count of numbers, keypoints come in
  // groups of three with a valid box. Space around the JSON is fine, other trailing text is not,
  // and 1e999 is too large for a double. Type names are case-sensitive.
  std::vector<Case> cases = {
      {"bbox", "[10, 20, 30, 40]", 1, 0, 0},
      {"bbox", " \n[10.5,20,30,40]\n ", 1, 0, 0},
      {"bbox", "[-5, -5, 30, 40]", 1, 0, 0},
      {"bbox", "[10, 20, 0, 40]", 0, 0, 0},
      {"bbox", "[10, 20, 30]", 0, 0, 0},
      {"bbox", "[10, 20, 30, 40, 50]", 0, 0, 0},
      {"bbox", R"([10, 20, "30", 40])", 0, 0, 0},
      {"bbox", R"({"x":1})", 0, 0, 0},
      {"bbox", "[1e999, 20, 30, 40]", 0, 0, 0},
      {"bbox", "[10, 20, 30, 40] x", 0, 0, 0},
      {"polygon", "[0,0, 10,0, 10,10]", 0, 1, 0},
      {"polygon", "[0,0, 10,0, 10,10, 0,10]", 0, 1, 0},
      {"polygon", "[0,0, 10,0]", 0, 0, 0},
      {"polygon", "[0,0, 10,0, 10]", 0, 0, 0},
      {"polygon", "[0,0, 10,0, 10,10, 0]", 0, 0, 0},
      {"keypoints", R"({"box":[0,0,10,10],"kpts":[1,2,2, 3,4,1, 5,6,0]})", 0, 0, 1},
      {"keypoints", R"({"box":[0,0,0,10],"kpts":[1,2,2]})", 0, 0, 0},
      {"keypoints", R"({"box":[0,0,10,10],"kpts":[1,2,2,3]})", 0, 0, 0},
      {"keypoints", R"({"box":[0,0,10],"kpts":[]})", 0, 0, 0},
      {"keypoints", "not json", 0, 0, 0},
      {"mask", "[0,0,10,10]", 0, 0, 0},
      {"BBOX", "[0,0,10,10]", 0, 0, 0},
  };
  for (auto& c : cases) {
    ExportImage im;
    add_export_shape(im, 2, c.type, c.data);
    EXPECT_EQ(im.boxes.size(), c.boxes) << c.type << " " << c.data;
    EXPECT_EQ(im.polygons.size(), c.polys) << c.type << " " << c.data;
    EXPECT_EQ(im.keypoint_objects.size(), c.kpts) << c.type << " " << c.data;
    EXPECT_FALSE(im.tag_class) << c.type;
  }
  ExportImage im;
  add_export_shape(im, 1, "bbox", "[-5, -5, 30, 40]");
  // The box is not clipped to the image: the negative origin must survive unchanged.
  EXPECT_EQ(im.boxes[0].x, -5);
  EXPECT_EQ(im.boxes[0].cls, 1u);
  // The data of a tag is not looked at, and the first tag stays: after class 4, the later class 7
  // changes nothing.
  add_export_shape(im, 4, "tag", "ignored");
  add_export_shape(im, 7, "tag", "{}");
  EXPECT_EQ(im.tag_class, 4u);
}

// The list is changed in place and keeps its order. An earlier image keeps its name, and a later
// one that clashes gets its id as a prefix.
TEST(ExportNames, UniqueByWholeNameAndByStemIgnoringCase) {
  struct Case {
    std::vector<std::pair<int64_t, std::string>> in;
    std::vector<std::string> out;
  };
  // In the fourth case, image 5 clashes with image 1 and would become 5_x.png, which image 2
  // already uses, so a counter starting at 2 goes in between and gives 5_2_x.png. A name that is
  // empty, is two dots or contains a slash is replaced by the id plus .jpg. Case is ignored beyond
  // ASCII too, as the umlaut pair shows.
  std::vector<Case> cases = {
      {{{1, "x.png"}, {2, "x.png"}, {5, "x.png"}}, {"x.png", "2_x.png", "5_x.png"}},
      {{{3, "A.JPG"}, {8, "a.jpg"}}, {"A.JPG", "8_a.jpg"}},
      // a.jpg and a.png would share a label file and an annotation file
      {{{1, "a.jpg"}, {2, "a.png"}, {3, "A"}}, {"a.jpg", "2_a.png", "3_A"}},
      // the rewritten name of 5 is already the name of 2
      {{{1, "x.png"}, {2, "5_x.png"}, {5, "x.png"}}, {"x.png", "5_x.png", "5_2_x.png"}},
      {{{4, ".."}, {6, ""}, {7, "a/b.jpg"}}, {"4.jpg", "6.jpg", "7.jpg"}},
      {{{1, "Ärger.jpg"}, {2, "ärger.JPG"}}, {"Ärger.jpg", "2_ärger.JPG"}},
      {{{1, ".hidden"}, {2, ".hidden.png"}}, {".hidden", "2_.hidden.png"}},
  };
  for (auto& c : cases) {
    std::vector<ExportImage> images;
    for (auto& [id, name] : c.in) {
      ExportImage im;
      im.image_id = id;
      im.file_name = name;
      images.push_back(im);
    }
    make_export_names_unique(images);
    std::vector<std::string> got;
    for (auto& im : images) got.push_back(im.file_name);
    EXPECT_EQ(got, c.out);
    // running it again changes nothing
    make_export_names_unique(images);
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(images[i].file_name, c.out[i]);
  }
}

TEST(ExportNames, FileNameFromTheStoredPath) {
  EXPECT_EQ(export_file_name("/p/images/cat.jpg", 3), "cat.jpg");
  // Two dots would lead out of the target folder, so the id supplies the name. The bare root below
  // has no file name at all and ends up the same way.
  EXPECT_EQ(export_file_name("/p/images/..", 12), "12.jpg");
  EXPECT_EQ(export_file_name("/", 12), "12.jpg");
  // Byte 0xFF is not valid UTF-8. It becomes the replacement character U+FFFD, so that the name
  // can be written into JSON and XML text.
  EXPECT_EQ(export_file_name(fs::path("/p/a\xff.jpg"), 1), "a\xEF\xBF\xBD.jpg");
}

// Results stay in class order, since the class index is used to look up the folder name.
TEST(ClassFolderNames, CleanedAndUniqueIgnoringCase) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // Reserved characters become underscores and trailing dots go. Three dots or only spaces leave
  // nothing, which becomes a single underscore, and the second such name then gets the suffix _2,
  // giving __2. A leading tab is replaced, not trimmed. The two bytes C2 85 are one control
  // character, so they give one underscore, not two.
  std::vector<Case> cases = {
      {{"cat", "Cat", "cat?"}, {"cat", "Cat_2", "cat_"}},
      {{"a/b:c", "...", "   ", "name.."}, {"a_b_c", "_", "__2", "name"}},
      {{"\tcat"}, {"_cat"}},
      {{"a*b|c<d>e\"f\\g"}, {"a_b_c_d_e_f_g"}},
      {{"x\x7f", "x\xc2\x85"}, {"x_", "x__2"}},
      {{"猫", "猫"}, {"猫", "猫_2"}},
  };
  for (auto& c : cases) EXPECT_EQ(class_folder_names(c.in), c.out);
}

TEST(KeypointFlipIndex, MirrorsBySideWords) {
  struct Case {
    std::vector<std::string> names;
    std::vector<uint32_t> flips;
  };
  // Entry i is the index of the point that takes the place of point i when the picture is
  // mirrored, or i itself if there is no partner. An l_ear with no r_ear in the list therefore
  // stays at 0, as the nose does.
  std::vector<Case> cases = {
      {{"Left_Eye", "right_eye", "nose"}, {1, 0, 2}},
      {{"左眼", "右眼"}, {1, 0}},
      {{"Left eye", "Right eye", "Nose"}, {1, 0, 2}},  // the built-in template in English
      {{"l_ear", "nose"}, {0, 1}},
      {{"eye_l", "eye_r", "l_hand", "r_hand"}, {1, 0, 3, 2}},
      // "r_" inside "ear_l" is found first, so the ears stay themselves
      {{"ear_l", "ear_r"}, {0, 1}},
      {{}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(keypoint_flip_index(c.names), c.flips);
}

TEST(FixedDecimals, NearestWithTiesToEven) {
  struct Case {
    double v;
    const char* six;
    const char* none;
  };
  // 0.0078125 and 0.0234375 are 1/128 and 3/128, which a double holds exactly, so they are true
  // ties at six decimals. The even digit wins: 0.007812 goes down and 0.023438 goes up. In the
  // same way 2.5 gives 2 and 3.5 gives 4.
  std::vector<Case> cases = {
      {0.5, "0.500000", "0"},        {2.0, "2.000000", "2"},         {2.5, "2.500000", "2"},
      {3.5, "3.500000", "4"},        {20.5, "20.500000", "20"},      {60.5, "60.500000", "60"},
      {0.0078125, "0.007812", "0"},  {0.0234375, "0.023438", "0"},   {-5, "-5.000000", "-5"},
      {1.0 / 3, "0.333333", "0"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(fixed6(c.v), c.six) << c.v;
    EXPECT_EQ(fixed0(c.v), c.none) << c.v;
  }
}

TEST(PolygonGeometry, BoundsAndArea) {
  std::vector<double> square = {0, 0, 10, 0, 10, 10, 0, 10};
  EXPECT_EQ(polygon_bbox(square), (std::array<double, 4>{0, 0, 10, 10}));
  EXPECT_DOUBLE_EQ(polygon_area(square), 100);
  std::vector<double> tri = {5, 1, 9, 7, 2, 4};
  // The result is x, y, width, height and not two corners: x runs from 2 to 9 and y from 1 to 7,
  // hence 7 and 6.
  EXPECT_EQ(polygon_bbox(tri), (std::array<double, 4>{2, 1, 7, 6}));
  // The cross products are 26, 22 and -18. Half of their sum, 30, is 15. Walking the points
  // backwards flips the sign, so the absolute value is needed.
  EXPECT_DOUBLE_EQ(polygon_area(tri), 15);  // same either way round
  EXPECT_DOUBLE_EQ(polygon_area({2, 4, 9, 7, 5, 1}), 15);
  // A list too short for even one point gives 0 and must not be read past its end.
  EXPECT_DOUBLE_EQ(polygon_area({1}), 0);
}

// ---------------------------------------------------------------- writer frame

using DatasetWriter = ZhLanguage;

TEST_F(DatasetWriter, OutputFolderMustBeEmptyOrAbsent) {
  TempDir t;
  touch(t / "src/a.jpg", "A");
  auto run = [&](const fs::path& out) {
    return write_dataset(detect_source(), options(Format::Yolo, out), {"c"}, {image(1, t / "src/a.jpg")}, {});
  };
  // A folder that exists but is empty is accepted. For the nested path further down, the missing
  // parent folders are created.
  fs::create_directories(t / "empty");
  EXPECT_TRUE(run(t / "empty"));
  EXPECT_TRUE(fs::exists(t / "empty/data.yaml"));
  EXPECT_TRUE(run(t / "deep/er/out"));
  EXPECT_TRUE(fs::exists(t / "deep/er/out/images/train/a.jpg"));

  // Hidden files count as content, and so does a subfolder with no files in it. Otherwise an
  // export could mix with something the user already keeps there.
  touch(t / "hidden/.keep", "");
  fs::create_directories(t / "subdir/inner");
  for (const char* name : {"hidden", "subdir"}) {
    auto r = run(t / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().cause, "导出目录不为空：" + (t / name).string());
    EXPECT_FALSE(fs::exists(t / name / "data.yaml"));
  }
  touch(t / "file", "x");
  auto r = run(t / "file");
  ASSERT_FALSE(r);
  // A path that names a file fails with an input/output error and not with the message for a
  // folder that is not empty.
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

// An export marks its folder first and unmarks it last, so that the folder of one that was killed
// or failed may be cleared by the next export, while every other folder with content is refused.
TEST_F(DatasetWriter, AnUnfinishedExportFolderIsClearedAndReused) {
  TempDir t;
  touch(t / "src/a.jpg", "A");
  touch(t / "src/b.jpg", "B");
  const fs::path marker = t / "out" / kUnfinishedExportMarker;
  // The flag asks write_dataset to leave the marker in place when it succeeds. The runs that do
  // not pass it have the marker removed at the end.
  auto run = [&](const fs::path& out, Format f, std::vector<ExportImage> list, bool leave = false) {
    auto o = options(f, out);
    o.leave_unfinished = leave;
    return write_dataset(detect_source(), o, {"c"}, std::move(list), {});
  };
  // Stopped at its second picture: the folder holds the first one and the marker.
  ASSERT_FALSE(run(t / "out", Format::Yolo, {image(1, t / "src/a.jpg"), image(2, t / "src/gone.jpg")}));
  ASSERT_TRUE(fs::exists(t / "out/images/train/a.jpg"));
  ASSERT_TRUE(fs::is_regular_file(marker));

  // Exported again, in another format: what the first one wrote goes, the folder is a whole export.
  ASSERT_TRUE(run(t / "out", Format::Voc, {image(2, t / "src/b.jpg")}));
  EXPECT_FALSE(fs::exists(marker));
  // YOLO keeps pictures under images and VOC under JPEGImages, so a leftover images folder would
  // mean the old files were merely added to.
  EXPECT_FALSE(fs::exists(t / "out/images"));
  EXPECT_EQ(slurp(t / "out/JPEGImages/b.jpg"), "B");
  // A finished export is content like any other.
  auto done = run(t / "out", Format::Voc, {image(2, t / "src/b.jpg")});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().cause, "导出目录不为空：" + (t / "out").string());

  // Folders with more than an unfinished export of the marked layout are left untouched.
  struct Case {
    // Each case starts from a genuinely unfinished YOLO export, and make then changes one thing
    // that must stop the folder from being cleared.
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"foreign file", [&](const fs::path& d) { touch(d / "notes.txt", "mine"); }},
      {"other layout", [&](const fs::path& d) { fs::create_directories(d / "JPEGImages"); }},
      {"marker is a link",
       [&](const fs::path& d) {
         // The real marker is moved away and linked back, so its content is still right. Only its
         // being a link can cause the refusal.
         fs::rename(d / kUnfinishedExportMarker, t / "elsewhere");
         fs::create_symlink(t / "elsewhere", d / kUnfinishedExportMarker);
       }},
      {"marker of someone else", [&](const fs::path& d) { touch(d / kUnfinishedExportMarker, "not ours"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = t / c.name;
    // This run is meant to fail: the missing second picture leaves a folder with the marker and
    // the first picture.
    ASSERT_FALSE(run(d, Format::Yolo, {image(1, t / "src/a.jpg"), image(2, t / "src/gone.jpg")}));
    fs::remove(t / "elsewhere");
    c.make(d);
    auto r = run(d, Format::Yolo, {image(1, t / "src/a.jpg")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "导出目录不为空：" + d.string());
    // The old picture must still be there, which shows that the check is finished before anything
    // is deleted.
    EXPECT_TRUE(fs::exists(d / "images/train/a.jpg"));
  }

  // A caller that still works on the files finishes the folder itself.
  ASSERT_TRUE(run(t / "masked", Format::Yolo, {image(1, t / "src/a.jpg")}, true));
  EXPECT_TRUE(fs::exists(t / "masked" / kUnfinishedExportMarker));
  // Until this call the folder still counts as unfinished, so a caller that is interrupted while
  // working on the files leaves one that the next export may clear.
  ASSERT_TRUE(finish_export_folder(t / "masked"));
  EXPECT_FALSE(fs::exists(t / "masked" / kUnfinishedExportMarker));
}

// Pictures are hard-linked by default, and the copy option gives them files of their own. A
// missing source ends the export with an error instead of being skipped.
TEST_F(DatasetWriter, LinksUnlessCopyingAndStopsAtAMissingSource) {
  TempDir t;
  touch(t / "src/a.jpg", "AAAA");
  touch(t / "src/b.jpg", "BB");
  std::vector<ExportImage> list = {image(1, t / "src/a.jpg"), image(2, t / "src/b.jpg", "val")};
  auto linked = write_dataset(detect_source(), options(Format::Voc, t / "linked"), {"c"}, list, {}).value();
  auto copied = write_dataset(detect_source(), options(Format::Voc, t / "copied", true), {"c"}, list, {}).value();
  struct stat st{};
  ASSERT_EQ(::stat((t / "linked/JPEGImages/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // the source and the linked export; the copy is its own file
  ASSERT_EQ(::stat((t / "copied/JPEGImages/b.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(slurp(t / "copied/JPEGImages/b.jpg"), "BB");
  ASSERT_EQ(copied.placed_files.size(), 2u);
  // Placed files are listed in the order of the images, with the id of each image next to the path
  // it was written to.
  EXPECT_EQ(copied.placed_files[1].path, t / "copied/JPEGImages/b.jpg");
  EXPECT_EQ(copied.placed_files[1].image_id, 2);
  EXPECT_EQ(linked.placed_files.size(), 2u);

  // Put between the two good images, so that one picture is placed before the failure and one
  // would come after it.
  list.insert(list.begin() + 1, image(5, t / "src/gone.jpg"));
  auto r = write_dataset(detect_source(), options(Format::Yolo, t / "broken"), {"c"}, list, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Message);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The system's own error text follows it and is checked separately.
  EXPECT_EQ(r.error().cause.rfind("复制图片失败 " + (t / "src/gone.jpg").string() + "：", 0), 0u) << r.error().cause;
  // Error 2 is the code for a file that does not exist.
  EXPECT_NE(r.error().cause.find("os error 2"), std::string::npos);
  EXPECT_TRUE(fs::exists(t / "broken/images/train/a.jpg"));
  EXPECT_FALSE(fs::exists(t / "broken/images/val/b.jpg"));
}

TEST_F(DatasetWriter, CountsSplitsAndProgressDoNotDependOnTheLayout) {
  TempDir t;
  std::vector<ExportImage> list;
  // Both unset and an unknown split name are treated as train, which gives three train images
  // together with the real one.
  const char* splits[] = {"unset", "val", "test", "train", "weird"};
  for (int i = 0; i < 5; ++i) {
    touch(t / ("src/" + std::to_string(i) + ".jpg"), "x");
    auto im = image(i + 1, t / ("src/" + std::to_string(i) + ".jpg"), splits[i]);
    im.boxes = {{0, 1, 1, 5, 5}};
    if (i == 1) im.polygons = {{0, {0, 0, 4, 0, 4, 4}}};
    if (i == 2) im.keypoint_objects = {{0, {0, 0, 5, 5}, {1, 1, 2}}};
    if (i == 3) im.tag_class = 0;
    list.push_back(im);
  }
  for (Format f : {Format::Yolo, Format::Coco, Format::Voc, Format::Cls}) {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    auto out = t / ("out" + std::to_string(static_cast<int>(f)));
    auto r = write_dataset(detect_source(), options(f, out), {"c"}, list,
                           [&](uint64_t d, uint64_t n) { calls.emplace_back(d, n); })
                 .value();
    // With a detection source all five images are counted even in the class-folder layout,
    // although four of them have no class and are not placed.
    EXPECT_EQ(r.images, 5u);
    EXPECT_EQ(r.boxes, 5u);
    EXPECT_EQ(r.polys, 1u);
    EXPECT_EQ(r.kpts, 1u);
    EXPECT_EQ(r.tags, 1u);
    EXPECT_EQ(r.train, 3u);
    EXPECT_EQ(r.val, 1u);
    EXPECT_EQ(r.test, 1u);
    EXPECT_EQ(r.out_dir, out.string());
    // class folders place only the image with a class
    size_t expected = f == Format::Cls ? 1 : 5;
    ASSERT_EQ(calls.size(), expected);
    // The first number counts placed images from 1, and the second is the number of images in the
    // export. For class folders the one call is therefore 1 of 5, and progress never reaches the
    // total.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], std::make_pair(uint64_t(i + 1), uint64_t(5)));
  }
}

TEST_F(DatasetWriter, ImagesWithoutASizeAreLeftOutAndReported) {
  TempDir t;
  touch(t / "src/a.jpg", "A");
  touch(t / "src/z.jpg", "Z");
  // YOLO coordinates are divided by the image size, so a width of 0 has no usable result. One zero
  // side is enough for the image to be left out.
  auto zero = image(2, t / "src/z.jpg", "train", 0, 50);
  zero.boxes = {{0, 1, 1, 5, 5}};
  auto r = write_dataset(detect_source(), options(Format::Yolo, t / "out"), {"c"}, {image(1, t / "src/a.jpg"), zero}, {})
               .value();
  EXPECT_EQ(r.images, 1u);
  // The shapes of a left-out image are not counted either, although this one had a box.
  EXPECT_EQ(r.boxes, 0u);
  EXPECT_EQ(r.failures, std::vector<std::string>{"图片尺寸为 0，已跳过：z.jpg"});
  EXPECT_FALSE(fs::exists(t / "out/labels/train/z.txt"));
}

TEST_F(DatasetWriter, ClassificationNeedsAClassBeforeTouchingTheFolder) {
  TempDir t;
  touch(t / "src/a.jpg", "A");
  touch(t / "src/b.jpg", "B");
  WriterSource cls{"classify", {}};
  auto r = write_dataset(cls, options(Format::Cls, t / "out"), {"c"}, {image(1, t / "src/a.jpg")}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "还没有给图片打类别标签");
  // The check for at least one class comes before the folder is created, so a refused export
  // leaves nothing behind. That is why the second run can use the same path.
  EXPECT_FALSE(fs::exists(t / "out"));
  auto tagged = image(2, t / "src/b.jpg");
  tagged.tag_class = 0;
  auto ok = write_dataset(cls, options(Format::Cls, t / "out"), {"c"}, {image(1, t / "src/a.jpg"), tagged}, {}).value();
  // For a classification source the untagged image is dropped from the count, not just from the
  // files.
  EXPECT_EQ(ok.images, 1u);
  EXPECT_EQ(ok.placed_files.size(), 1u);
}

// The three sources share the stem a when case is ignored, so without new names their label files
// would overwrite each other, or clash on a file system that ignores case.
TEST_F(DatasetWriter, SharedStemsGetTheirOwnFiles) {
  TempDir t;
  touch(t / "src/a.jpg", "J");
  touch(t / "p/a.png", "P");
  touch(t / "q/A.jpg", "Q");
  auto a = image(1, t / "src/a.jpg"), b = image(2, t / "p/a.png"), c = image(3, t / "q/A.jpg");
  // The boxes differ only in x, so the first number of a label tells whose it is: the centres (1 +
  // 2.5)/100, (2 + 2.5)/100 and (3 + 2.5)/100 give 0.035, 0.045 and 0.055.
  a.boxes = {{0, 1, 1, 5, 5}};
  b.boxes = {{0, 2, 2, 5, 5}};
  c.boxes = {{0, 3, 3, 5, 5}};
  ASSERT_TRUE(write_dataset(detect_source(), options(Format::Yolo, t / "y"), {"c"}, {a, b, c}, {}));
  EXPECT_EQ(slurp(t / "y/images/train/2_a.png"), "P");
  EXPECT_EQ(slurp(t / "y/images/train/3_A.jpg"), "Q");
  EXPECT_EQ(slurp(t / "y/labels/train/a.txt").substr(0, 10), "0 0.035000");
  EXPECT_EQ(slurp(t / "y/labels/train/2_a.txt").substr(0, 10), "0 0.045000");
  EXPECT_EQ(slurp(t / "y/labels/train/3_A.txt").substr(0, 10), "0 0.055000");
  ASSERT_TRUE(write_dataset(detect_source(), options(Format::Voc, t / "v"), {"c"}, {a, b, c}, {}));
  // The set file must list the new stems, since a reader uses them to find both the picture and
  // its annotation. No line break follows the last entry.
  EXPECT_EQ(slurp(t / "v/ImageSets/Main/train.txt"), "a\n2_a\n3_A");
}

// ---------------------------------------------------------------- layouts, read back by Python

TEST_F(DatasetWriter, YoloDetectionReadBack) {
  TempDir t;
  touch(t / "src/one.jpg", "1");
  touch(t / "src/two.png", "2");
  // Without an extension there is nothing to replace, so the label name is the whole name plus
  // .txt.
  touch(t / "src/bare", "3");
  auto one = image(1, t / "src/one.jpg", "unset");
  one.boxes = {{0, 10, 20, 30, 40}, {1, 0, 0, 100, 200}};
  one.keypoint_objects = {{0, {0, 0, 5, 5}, {1, 1, 2}}};  // no place for it in detection lines
  auto two = image(2, t / "src/two.png", "val");
  auto bare = image(3, t / "src/bare", "test");
  auto r = write_dataset(detect_source(), options(Format::Yolo, t / "out"), {"it's", "a:b"}, {one, two, bare}, {});
  ASSERT_TRUE(r) << r.error().cause;
  auto d = read_back(t / "out");
  // YOLO wants the centre and size as fractions: x (10 + 15)/100 = 0.25, y (20 + 20)/200 = 0.2,
  // width 0.3 and height 0.2. The keypoint object adds no line.
  EXPECT_EQ(d["labels/train/one.txt"]["text"], "0 0.250000 0.200000 0.300000 0.200000\n1 0.500000 0.500000 1.000000 1.000000");
  // An image without shapes still gets an empty label file.
  EXPECT_EQ(d["labels/val/two.txt"]["text"], "");
  EXPECT_EQ(d["labels/test/bare.txt"]["text"], "");
  // Two links mean that the picture shares its data with the source file.
  EXPECT_EQ(d["images/train/one.jpg"]["links"], 2);
  auto yaml = d["data.yaml"]["yaml"];
  EXPECT_EQ(yaml["path"], ".");
  EXPECT_EQ(yaml["train"], "images/train");
  EXPECT_EQ(yaml["val"], "images/val");
  EXPECT_EQ(yaml["test"], "images/test");
  EXPECT_EQ(yaml["nc"], 2);
  EXPECT_EQ(yaml["names"], json::parse(R"({"0":"it's","1":"a:b"})"));
  // In single-quoted YAML a quote is written twice, and the quoting also keeps a name with a colon
  // from being read as a key and a value.
  EXPECT_EQ(d["data.yaml"]["text"],
            "# 由 tloom 导出\npath: .\ntrain: images/train\nval: images/val\ntest: images/test\nnc: 2\nnames:\n"
            "  0: 'it''s'\n  1: 'a:b'\n");
  EXPECT_EQ(d["classes.txt"]["text"], "it's\na:b");
}

// A label set is either all boxes or all outlines. One polygon in the second image therefore
// changes how the first image, which has only a box, is written.
TEST_F(DatasetWriter, YoloOnePolygonTurnsEveryBoxIntoCorners) {
  TempDir t;
  touch(t / "src/a.jpg", "a");
  touch(t / "src/b.jpg", "b");
  auto a = image(1, t / "src/a.jpg");
  a.boxes = {{1, 10, 20, 30, 40}};
  auto b = image(2, t / "src/b.jpg");
  b.boxes = {{0, 0, 0, 50, 100}};
  b.polygons = {{1, {0, 0, 50, 0, 50, 100}}};
  ASSERT_TRUE(write_dataset(detect_source(), options(Format::Yolo, t / "out"), {"x", "y"}, {a, b}, {}));
  auto d = read_back(t / "out");
  // The box becomes its corners (10,20), (40,20), (40,60) and (10,60), each divided by 100 and
  // 200.
  EXPECT_EQ(d["labels/train/a.txt"]["text"], "1 0.100000 0.100000 0.400000 0.100000 0.400000 0.300000 0.100000 0.300000");
  // Polygons are written before boxes, so the line of class 1 comes first although the box was set
  // first.
  EXPECT_EQ(d["labels/train/b.txt"]["text"],
            "1 0.000000 0.000000 0.500000 0.000000 0.500000 0.500000\n"
            "0 0.000000 0.000000 0.500000 0.000000 0.500000 0.500000 0.000000 0.500000");
  // Only splits that hold images are named in the file, so val and test are missing here.
  EXPECT_EQ(d["data.yaml"]["text"], "# 由 tloom 导出\npath: .\ntrain: images/train\nnc: 2\nnames:\n  0: 'x'\n  1: 'y'\n");
}

// Every line of a pose label must have the same number of points as kpt_shape says, whatever an
// object really holds.
TEST_F(DatasetWriter, YoloPosePadsAndCutsToTheTemplate) {
  TempDir t;
  touch(t / "src/p.jpg", "p");
  auto p = image(1, t / "src/p.jpg");
  // 2 of 3 template points; the second is not placed though it has coordinates
  p.keypoint_objects = {{0, {10, 20, 30, 40}, {50, 100, 2, 60, 120, 0}},
                        {0, {0, 0, 10, 10}, {1, 2, 1, 3, 4, 2, 5, 6, 2, 7, 8, 2}}};
  // A plain box becomes a pose line whose points are all zero, that is, not labelled. The polygon
  // below gives no line at all.
  p.boxes = {{0, 0, 0, 10, 10}};
  p.polygons = {{0, {0, 0, 5, 0, 5, 5}}};
  auto src = pose_source({"Left_Eye", "right_eye", "鼻子"}, {{0, 1}, {1, 2}});
  ASSERT_TRUE(write_dataset(src, options(Format::Yolo, t / "out"), {"人"}, {p}, {}));
  auto d = read_back(t / "out");
  // In the first line the second point has visibility 0, so its stored 60, 120 is written as
  // zeros. The third point is missing and padded with zeros.
  EXPECT_EQ(d["labels/train/p.txt"]["text"],
            "0 0.250000 0.200000 0.300000 0.200000 0.500000 0.500000 2 0.000000 0.000000 0 0.000000 0.000000 0\n"
            "0 0.050000 0.025000 0.100000 0.050000 0.010000 0.010000 1 0.030000 0.020000 2 0.050000 0.030000 2\n"
            "0 0.050000 0.025000 0.100000 0.050000 0.000000 0.000000 0 0.000000 0.000000 0 0.000000 0.000000 0");
  // Three points with three numbers each: x, y and visibility.
  EXPECT_EQ(d["data.yaml"]["yaml"]["kpt_shape"], json::parse("[3, 3]"));
  EXPECT_EQ(d["data.yaml"]["yaml"]["flip_idx"], json::parse("[1, 0, 2]"));
  EXPECT_NE(d["data.yaml"]["text"].get<std::string>().find("\n# 关键点顺序：0=Left_Eye，1=right_eye，2=鼻子\nnc: 1\n"),
            std::string::npos);
}

TEST_F(DatasetWriter, CocoReadBack) {
  TempDir t;
  // Each file holds its own name, so a.jpg is 5 bytes long. The size checks at the end rely on
  // this.
  for (auto n : {"a.jpg", "b.jpg", "c.jpg"}) touch(t / "src" / n, n);
  auto a = image(7, t / "src/a.jpg", "unset", 640, 480);
  a.boxes = {{0, 10, 20, 30, 40}};
  a.polygons = {{1, {0, 0, 10, 0, 10, 10, 0, 10}}};
  a.keypoint_objects = {{1, {1, 2, 3, 4}, {1, 1, 2, 2, 2, 0}}};
  auto b = image(8, t / "src/b.jpg", "val", 10, 10);
  // The long fraction is a value that loses its last digit if a number is written with too few
  // digits. It must come back exactly the same.
  b.boxes = {{2, 0.1, 0.2, 0.30000000000000004, 1}, {0, 1, 1, 1, 1}};
  auto c = image(9, t / "src/c.jpg", "train", 5, 5);  // no shapes
  ASSERT_TRUE(write_dataset(detect_source(), options(Format::Coco, t / "out"), {"猫", "dog", "unused"}, {a, b, c}, {}));
  auto d = read_back(t / "out");
  auto& train = d["annotations/instances_train.json"];
  auto& val = d["annotations/instances_val.json"];
  EXPECT_TRUE(train["canonical"].get<bool>());
  EXPECT_TRUE(val["canonical"].get<bool>());
  // No image is in the test split, so no file is written for it.
  EXPECT_FALSE(d.contains("annotations/instances_test.json"));
  auto& tj = train["json"];
  EXPECT_EQ(tj["info"], json::parse(R"({"description":"由 tloom 导出"})"));
  EXPECT_EQ(tj["categories"], json::parse(R"([{"id":1,"name":"猫","supercategory":"none"},
      {"id":2,"name":"dog","supercategory":"none"},{"id":3,"name":"unused","supercategory":"none"}])"));
  EXPECT_EQ(val["json"]["categories"], tj["categories"]);
  EXPECT_EQ(tj["images"], json::parse(R"([{"file_name":"a.jpg","height":480,"id":7,"width":640},
      {"file_name":"c.jpg","height":5,"id":9,"width":5}])"));
  ASSERT_EQ(tj["annotations"].size(), 3u);
  EXPECT_EQ(tj["annotations"][0], json::parse(R"({"area":1200.0,"bbox":[10.0,20.0,30.0,40.0],"category_id":1,"id":1,
      "image_id":7,"iscrowd":0})"));
  // The box of a polygon comes from its bounds and the area from its outline. Within an image,
  // boxes come first, then polygons, then keypoint objects.
  EXPECT_EQ(tj["annotations"][1], json::parse(R"({"area":100.0,"bbox":[0.0,0.0,10.0,10.0],"category_id":2,"id":2,
      "image_id":7,"iscrowd":0,"segmentation":[[0.0,0.0,10.0,0.0,10.0,10.0,0.0,10.0]]})"));
  // The area is that of the box, 3 times 4. The second point keeps its position 2, 2 although it
  // is not placed, but it does not count in num_keypoints.
  EXPECT_EQ(tj["annotations"][2], json::parse(R"({"area":12.0,"bbox":[1.0,2.0,3.0,4.0],"category_id":2,"id":3,
      "image_id":7,"iscrowd":0,"keypoints":[1.0,1.0,2.0,2.0,2.0,0.0],"num_keypoints":1})"));
  ASSERT_EQ(val["json"]["annotations"].size(), 2u);
  // Annotation ids continue from one split file to the next, so val starts at 4 after the three in
  // train.
  EXPECT_EQ(val["json"]["annotations"][0]["id"], 4);
  EXPECT_EQ(val["json"]["annotations"][1]["id"], 5);
  EXPECT_EQ(val["json"]["annotations"][0]["category_id"], 3);
  EXPECT_EQ(val["json"]["annotations"][0]["bbox"][2].get<double>(), 0.30000000000000004);
  // whole numbers keep their point, so readers see floats
  EXPECT_NE(slurp(t / "out/annotations/instances_train.json").find("\"area\":1200.0,"), std::string::npos);
  EXPECT_EQ(d["images/train/a.jpg"]["size"], 5);
  EXPECT_EQ(d["images/val/b.jpg"]["size"], 5);
}

TEST_F(DatasetWriter, CocoPoseKeypointsAndSkeleton) {
  TempDir t;
  touch(t / "src/a.jpg", "a");
  auto a = image(1, t / "src/a.jpg");
  a.keypoint_objects = {{0, {0, 0, 4, 4}, {1, 1, 2, 2, 2, 0}},
                        {0, {0, 0, 4, 4}, {1, 1, 1, 2, 2, 2, 3, 3, 2, 4, 4, 2}}};
  auto src = pose_source({"a", "b", "c"}, {{0, 1}, {1, 2}});
  ASSERT_TRUE(write_dataset(src, options(Format::Coco, t / "out"), {"p"}, {a}, {}));
  auto j = read_back(t / "out")["annotations/instances_train.json"]["json"];
  EXPECT_EQ(j["categories"][0]["keypoints"], json::parse(R"(["a","b","c"])"));
  // COCO counts skeleton points from 1, so each index of the template goes up by one.
  EXPECT_EQ(j["categories"][0]["skeleton"], json::parse("[[1,2],[2,3]]"));
  // With a template, two points are padded to three triples of zeros. In the detection export
  // above nothing was padded.
  EXPECT_EQ(j["annotations"][0]["keypoints"], json::parse("[1.0,1.0,2.0,2.0,2.0,0.0,0.0,0.0,0.0]"));
  EXPECT_EQ(j["annotations"][0]["num_keypoints"], 1);
  // more triples than the template has are kept in COCO
  EXPECT_EQ(j["annotations"][1]["keypoints"].size(), 12u);
  EXPECT_EQ(j["annotations"][1]["num_keypoints"], 4);
}

TEST_F(DatasetWriter, VocReadBack) {
  TempDir t;
  touch(t / "src/a&b.jpg", "a");
  touch(t / "src/e.jpg", "e");
  auto a = image(1, t / "src/a&b.jpg", "train", 640, 480);
  // The corners are rounded after adding the size: 10.4 and 40.4 give 10 and 40, while 20.5 and
  // 60.5 are ties that go to the even 20 and 60.
  a.boxes = {{0, 10.4, 20.5, 30, 40}};
  a.polygons = {{1, {5, 6, 15, 2, 9, 30}}};
  a.keypoint_objects = {{1, {1.5, 2.5, 3, 4}, {100, 100, 2}}};
  auto e = image(2, t / "src/e.jpg", "unset", 1, 1);
  ASSERT_TRUE(write_dataset(detect_source(), options(Format::Voc, t / "out"), {"a<b & \"c\" 'd'", "q"}, {a, e}, {}));
  auto d = read_back(t / "out");
  // The script gives each element as tag, text and a list of children, so index 2 leads to the
  // children.
  auto& x = d["Annotations/a&b.xml"]["xml"];
  EXPECT_EQ(x[0], "annotation");
  EXPECT_EQ(x[2][0], json::parse(R"(["folder","JPEGImages",[]])"));
  EXPECT_EQ(x[2][1], json::parse(R"(["filename","a&b.jpg",[]])"));
  EXPECT_EQ(x[2][2], json::parse(R"(["size","",[["width","640",[]],["height","480",[]],["depth","3",[]]]])"));
  EXPECT_EQ(x[2][3], json::parse(R"(["segmented","0",[]])"));
  // Four header elements and one object each for the box, the polygon and the keypoints. VOC has
  // no outlines here, so the last two are reduced to their boxes.
  ASSERT_EQ(x[2].size(), 7u);
  // The fifth child of an object holds the corners. This collects their texts in the order x min,
  // y min, x max, y max.
  auto box = [](const json& obj) {
    std::vector<std::string> v;
    for (auto& c : obj[2][4][2]) v.push_back(c[1]);
    return v;
  };
  EXPECT_EQ(x[2][4][2][0], json::parse(R"(["name","a<b & \"c\" 'd'",[]])"));
  EXPECT_EQ(box(x[2][4]), (std::vector<std::string>{"10", "20", "40", "60"}));
  EXPECT_EQ(box(x[2][5]), (std::vector<std::string>{"5", "2", "15", "30"}));
  EXPECT_EQ(box(x[2][6]), (std::vector<std::string>{"2", "2", "4", "6"}));  // 1.5, 2.5, 4.5, 6.5 to even
  EXPECT_EQ(x[2][6][2][0][1], "q");
  // The parser has already turned the entities back, so the escaping can only be seen in the raw
  // text.
  std::string text = d["Annotations/a&b.xml"]["text"];
  EXPECT_EQ(text.rfind("<annotation>\n  <folder>JPEGImages</folder>\n  <filename>a&amp;b.jpg</filename>\n", 0), 0u);
  // The single quote stays as it is, because it has no special meaning in element text.
  EXPECT_NE(text.find("    <name>a&lt;b &amp; &quot;c&quot; 'd'</name>\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 14), "</annotation>\n");
  EXPECT_EQ(d["Annotations/e.xml"]["text"],
            "<annotation>\n  <folder>JPEGImages</folder>\n  <filename>e.jpg</filename>\n  <size>\n    <width>1</width>\n"
            "    <height>1</height>\n    <depth>3</depth>\n  </size>\n  <segmented>0</segmented>\n</annotation>\n");
  // Both the train image and the unset one are listed, by stem and without an escape, as this is
  // plain text.
  EXPECT_EQ(d["ImageSets/Main/train.txt"]["text"], "a&b\ne");
  EXPECT_FALSE(d.contains("ImageSets/Main/val.txt"));
  EXPECT_EQ(d["labels.txt"]["text"], "a<b & \"c\" 'd'\nq");
  EXPECT_TRUE(d.contains("JPEGImages/a&b.jpg"));
  EXPECT_TRUE(d.contains("JPEGImages/e.jpg"));
}

TEST_F(DatasetWriter, ClassFoldersReadBack) {
  TempDir t;
  for (auto n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) touch(t / "src" / n, n);
  auto a = image(1, t / "src/a.jpg", "unset");
  a.tag_class = 1;
  auto b = image(2, t / "src/b.jpg", "val");
  b.tag_class = 0;
  auto c = image(3, t / "src/c.jpg", "test");  // no class: neither placed nor listed
  auto dd = image(4, t / "src/d.jpg", "train");
  dd.tag_class = 1;
  std::vector<std::string> classes = {"cat", "Cat", "none?"};
  auto r = write_dataset(detect_source(), options(Format::Cls, t / "out"), classes, {a, b, c, dd}, {});
  ASSERT_TRUE(r) << r.error().cause;
  auto d = read_back(t / "out");
  EXPECT_TRUE(d["annotations/train.json"]["canonical"].get<bool>());
  // The label is the index into classes, which keeps the original names. Only the folder part uses
  // the cleaned name, here Cat_2, because Cat would be the same folder as cat where case is
  // ignored.
  EXPECT_EQ(d["annotations/train.json"]["json"], json::parse(R"({"classes":["cat","Cat","none?"],"images":[
      {"file":"train/Cat_2/a.jpg","id":1,"label":1},{"file":"train/Cat_2/d.jpg","id":4,"label":1}]})"));
  EXPECT_EQ(d["annotations/val.json"]["json"]["images"], json::parse(R"([{"file":"val/cat/b.jpg","id":2,"label":0}])"));
  // The only test image has no class, yet the JSON file for its split is written, with an empty
  // list.
  EXPECT_EQ(d["annotations/test.json"]["json"]["images"], json::array());
  EXPECT_TRUE(d.contains("train/Cat_2/a.jpg"));
  EXPECT_TRUE(d.contains("val/cat/b.jpg"));
  // Folders appear only when a picture goes into them, so neither the empty split nor the unused
  // class has one.
  EXPECT_FALSE(fs::exists(t / "out/test"));
  EXPECT_FALSE(fs::exists(t / "out/train/none_"));
  EXPECT_EQ(d["classes.txt"]["text"], "cat\nCat\nnone?");
}

// ---------------------------------------------------------------- exact bytes

namespace {

// Every file under `dir` in path order as "path\n<bytes>\n"; pictures by name only.
std::string tree_text(const fs::path& dir) {
  std::vector<std::string> paths;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) paths.push_back(fs::relative(e.path(), dir).generic_string());
  // A directory iterator gives no fixed order, so without sorting the text could differ between
  // runs.
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (auto& p : paths) {
    out += p + "\n";
    // Picture names end in .pic so that they can be told apart from text files here.
    if (p.find(".pic") == std::string::npos) out += slurp(dir / p) + "\n";
  }
  return out;
}

// Names, numbers and shapes that stress quoting, number formatting and order.
struct VariedExport {
  TempDir t;
  std::vector<std::string> classes = {"猫", "say \"hi\"", "back\\slash\tand <&> 'it''s'", "unused"};
  std::vector<ExportImage> images;

  VariedExport() {
    for (auto n : {"1.pic", "2.pic", "3.pic", "4.pic", "5.pic"}) touch(t / "src" / n, n);
    auto a = image(7, t / "src/1.pic", "unset", 640, 480);
    // The export name is set apart from the source name, so the picture must be placed under this
    // one while it is still read from 1.pic.
    a.file_name = "ü \"q\" \\ 名.pic";
    // The values cover exact binary fractions and sizes where the number text changes from plain
    // digits to an exponent.
    a.boxes = {{0, 10.5, 20.25, 30.125, 40.0625}, {1, 1e7, 123456789.123, 3e15, 1e20}};
    a.polygons = {{1, {0.5, 0.25, 10, 0, 10.75, 10, 0, 10}}, {3, {-3.5, 1e-5, 2, 2}}};
    a.tag_class = 0;
    auto b = image(8, t / "src/2.pic", "val", 10, 10);
    b.boxes = {{2, 0.1, 0.2, 0.30000000000000004, 1}};
    b.tag_class = 2;
    auto c = image(9, t / "src/3.pic", "train", 5, 5);  // no shapes
    c.tag_class = 1;
    // The width is above the largest signed 32-bit number, 2147483647, but fits an unsigned one,
    // so a signed conversion on the way would show.
    auto d = image(10, t / "src/4.pic", "test", 4000000000u, 3);
    // A box without size is dropped by add_export_shape, but here it is set directly. The writer
    // does not check again and writes it with area 0.
    d.boxes = {{0, 0, 0, 1, 1}, {3, 2.5, 3.5, 0, 0}};
    auto e = image(11, t / "src/5.pic", "weird", 100, 100);
    e.keypoint_objects = {{1, {1, 2, 3, 4}, {1, 1, 2, 2.5, 2, 0}}};
    e.tag_class = 0;
    images = {a, b, c, d, e};
  }
  // A failure comes back as text, so it shows up in the comparison with its cause. The last
  // argument replaces the full image list for cases that need another one.
  std::string write(Format f, const std::string& name, const WriterSource& src = detect_source(),
                    const std::vector<ExportImage>* only = nullptr) {
    auto r = write_dataset(src, options(f, t / name), classes, only ? *only : images, {});
    if (!r) return "failed: " + r.error().cause;
    return tree_text(t / name);
  }
};

}  // namespace

// The bytes the tree serialiser wrote; the one-pass text must stay identical.
TEST_F(DatasetWriter, CocoBytesAreStable) {
  VariedExport x;
  // Ids are numbered by split, not by list position: the five annotations in train take 1 to 5,
  // including that of the last image, then val gets 6 and test 7 and 8.
  EXPECT_EQ(x.write(Format::Coco, "coco"),
            R"GOLD(annotations/instances_test.json)GOLD" "\n"
            R"GOLD({"annotations":[{"area":1.0,"bbox":[0.0,0.0,1.0,1.0],"category_id":1,"id":7,"image_id":10,"iscrowd":0},{"area":0.0,"bbox":[2.5,3.5,0.0,0.0],"category_id":4,"id":8,"image_id":10,"iscrowd":0}],"categories":[{"id":1,"name":"猫","supercategory":"none"},{"id":2,"name":"say \"hi\"","supercategory":"none"},{"id":3,"name":"back\\slash\tand <&> 'it''s'","supercategory":"none"},{"id":4,"name":"unused","supercategory":"none"}],"images":[{"file_name":"4.pic","height":3,"id":10,"width":4000000000}],"info":{"description":"由 tloom 导出"}})GOLD" "\n"
            R"GOLD(annotations/instances_train.json)GOLD" "\n"
            R"GOLD({"annotations":[{"area":1206.8828125,"bbox":[10.5,20.25,30.125,40.0625],"category_id":1,"id":1,"image_id":7,"iscrowd":0},{"area":3e+35,"bbox":[10000000.0,123456789.123,3e+15,1e+20],"category_id":2,"id":2,"image_id":7,"iscrowd":0},{"area":100.0,"bbox":[0.0,0.0,10.75,10.0],"category_id":2,"id":3,"image_id":7,"iscrowd":0,"segmentation":[[0.5,0.25,10.0,0.0,10.75,10.0,0.0,10.0]]},{"area":0.0,"bbox":[-3.5,1e-05,5.5,1.99999],"category_id":4,"id":4,"image_id":7,"iscrowd":0,"segmentation":[[-3.5,1e-05,2.0,2.0]]},{"area":12.0,"bbox":[1.0,2.0,3.0,4.0],"category_id":2,"id":5,"image_id":11,"iscrowd":0,"keypoints":[1.0,1.0,2.0,2.5,2.0,0.0],"num_keypoints":1}],"categories":[{"id":1,"name":"猫","supercategory":"none"},{"id":2,"name":"say \"hi\"","supercategory":"none"},{"id":3,"name":"back\\slash\tand <&> 'it''s'","supercategory":"none"},{"id":4,"name":"unused","supercategory":"none"}],"images":[{"file_name":"ü \"q\" \\ 名.pic","height":480,"id":7,"width":640},{"file_name":"3.pic","height":5,"id":9,"width":5},{"file_name":"5.pic","height":100,"id":11,"width":100}],"info":{"description":"由 tloom 导出"}})GOLD" "\n"
            R"GOLD(annotations/instances_val.json)GOLD" "\n"
            R"GOLD({"annotations":[{"area":0.30000000000000004,"bbox":[0.1,0.2,0.30000000000000004,1.0],"category_id":3,"id":6,"image_id":8,"iscrowd":0}],"categories":[{"id":1,"name":"猫","supercategory":"none"},{"id":2,"name":"say \"hi\"","supercategory":"none"},{"id":3,"name":"back\\slash\tand <&> 'it''s'","supercategory":"none"},{"id":4,"name":"unused","supercategory":"none"}],"images":[{"file_name":"2.pic","height":10,"id":8,"width":10}],"info":{"description":"由 tloom 导出"}})GOLD" "\n"
            R"GOLD(images/test/4.pic)GOLD" "\n"
            R"GOLD(images/train/3.pic)GOLD" "\n"
            R"GOLD(images/train/5.pic)GOLD" "\n"
            R"GOLD(images/train/ü "q" \ 名.pic)GOLD" "\n"
            R"GOLD(images/val/2.pic)GOLD" "\n");
  auto pose = pose_source({"Left_Eye", "right \"eye\""}, {{0, 1}, {1, 0}});
  // The order is turned round on purpose. Images and annotation ids follow the list, so image 11
  // comes before image 7.
  std::vector<ExportImage> pose_images = {x.images[4], x.images[0]};
  EXPECT_EQ(x.write(Format::Coco, "coco_pose", pose, &pose_images),
            R"GOLD(annotations/instances_train.json)GOLD" "\n"
            R"GOLD({"annotations":[{"area":12.0,"bbox":[1.0,2.0,3.0,4.0],"category_id":2,"id":1,"image_id":11,"iscrowd":0,"keypoints":[1.0,1.0,2.0,2.5,2.0,0.0],"num_keypoints":1},{"area":1206.8828125,"bbox":[10.5,20.25,30.125,40.0625],"category_id":1,"id":2,"image_id":7,"iscrowd":0},{"area":3e+35,"bbox":[10000000.0,123456789.123,3e+15,1e+20],"category_id":2,"id":3,"image_id":7,"iscrowd":0},{"area":100.0,"bbox":[0.0,0.0,10.75,10.0],"category_id":2,"id":4,"image_id":7,"iscrowd":0,"segmentation":[[0.5,0.25,10.0,0.0,10.75,10.0,0.0,10.0]]},{"area":0.0,"bbox":[-3.5,1e-05,5.5,1.99999],"category_id":4,"id":5,"image_id":7,"iscrowd":0,"segmentation":[[-3.5,1e-05,2.0,2.0]]}],"categories":[{"id":1,"keypoints":["Left_Eye","right \"eye\""],"name":"猫","skeleton":[[1,2],[2,1]],"supercategory":"none"},{"id":2,"keypoints":["Left_Eye","right \"eye\""],"name":"say \"hi\"","skeleton":[[1,2],[2,1]],"supercategory":"none"},{"id":3,"keypoints":["Left_Eye","right \"eye\""],"name":"back\\slash\tand <&> 'it''s'","skeleton":[[1,2],[2,1]],"supercategory":"none"},{"id":4,"keypoints":["Left_Eye","right \"eye\""],"name":"unused","skeleton":[[1,2],[2,1]],"supercategory":"none"}],"images":[{"file_name":"5.pic","height":100,"id":11,"width":100},{"file_name":"ü \"q\" \\ 名.pic","height":480,"id":7,"width":640}],"info":{"description":"由 tloom 导出"}})GOLD" "\n"
            R"GOLD(images/train/5.pic)GOLD" "\n"
            R"GOLD(images/train/ü "q" \ 名.pic)GOLD" "\n");
}

TEST_F(DatasetWriter, LabelFileBytesAreStable) {
  VariedExport x;
  // One polygon would turn every YOLO box into corners, so they are removed to get the plain box
  // lines.
  std::vector<ExportImage> boxes_only = x.images;
  for (auto& im : boxes_only) im.polygons.clear();
  auto pose = pose_source({"Left_Eye", "right \"eye\""}, {{0, 1}, {1, 0}});
  struct Case {
    const char* name;
    Format format;
    WriterSource source;
    // A null pointer means all the images of the varied export.
    const std::vector<ExportImage>* images;
    const char* sha;
  };
  std::vector<Case> cases = {
      {"yolo_detect", Format::Yolo, detect_source(), &boxes_only,
       "85970089c4343749123b81d039e3c9777b4f53d7335d5bca5bdd5a9ee18d2296"},
      {"yolo_segment", Format::Yolo, detect_source(), nullptr,
       "2906af721d4db32ad4941004bf9e711c9ae4bbc983fa6d023711a1798d1507a6"},
      {"yolo_pose", Format::Yolo, pose, nullptr,
       "851d365e417e11457f339e7dc069446b9c24ebcf50b8ecfceda57628924e6177"},
      {"voc", Format::Voc, detect_source(), nullptr,
       "a09b07845dc25f026906ec351112eea91951c41a3dc1d8d885e436fe4e4e325a"},
      {"cls", Format::Cls, WriterSource{"classify", {}}, nullptr,
       "39a8e0fb5799950af7ff396e7054db4796ba3d1feefeb6b0d02db61bde613be8"},
  };
  for (auto& c : cases) {
    std::string text = x.write(c.format, c.name, c.source, c.images);
    // A hash alone would not show what changed, so the full text is printed when it differs.
    EXPECT_EQ(sha256_hex(text), c.sha) << c.name << "\n" << text;
  }
}

// A picture name without a dot that fits the folder but whose label name (name + ".txt" or
// ".xml") is one component too long, so only the label of that image fails.
TEST_F(DatasetWriter, FailureStopsAtTheFirstFailingStepAndLeavesNothingAfterIt) {
  TempDir t;
  // Linux allows 255 bytes in a name. The picture fits with 253, but four more for the extension
  // make 257.
  const std::string long_name(253, 'n');
  for (auto n : {"a.jpg", "c.jpg", "d.jpg"}) touch(t / "src" / n, n);
  touch(t / "src" / long_name, "L");
  struct Case {
    const char* name;
    Format format;
    std::vector<ExportImage> images;
    bool label_fails;  // else the picture of `failing` is missing
    size_t failing;    // index of the image whose step fails first
  };
  auto a = image(1, t / "src/a.jpg"), c = image(3, t / "src/c.jpg"), d = image(4, t / "src/d.jpg");
  auto lng = image(2, t / "src" / long_name), gone = image(5, t / "src/gone.jpg");
  std::vector<Case> cases = {
      {"yolo label", Format::Yolo, {a, lng, c, d}, true, 1},
      {"voc label", Format::Voc, {a, lng, c, d}, true, 1},
      // the label of image 1 fails before the picture of image 2 is missed
      {"yolo label before picture", Format::Yolo, {a, lng, gone, d}, true, 1},
      {"yolo picture before label", Format::Yolo, {a, gone, lng, d}, false, 1},
      {"voc picture", Format::Voc, {a, gone, c, d}, false, 1},
  };
  for (auto& k : cases) {
    auto out = t / (std::string("out_") + k.name);
    std::vector<uint64_t> calls;
    auto r = write_dataset(detect_source(), options(k.format, out), {"c"}, k.images,
                           [&](uint64_t done, uint64_t) { calls.push_back(done); });
    ASSERT_FALSE(r) << k.name;
    if (k.label_fails) {
      EXPECT_EQ(r.error().kind, ErrorKind::Io) << k.name;
      // Error 36 is the Linux code for a name that is too long.
      EXPECT_NE(r.error().cause.find("(os error 36)"), std::string::npos) << k.name << ": " << r.error().cause;
    } else {
      EXPECT_EQ(r.error().cause.rfind("复制图片失败 " + (t / "src/gone.jpg").string() + "：", 0), 0u) << k.name;
    }
    // This builds a vector with one element of value 1, not two elements.
    EXPECT_EQ(calls, std::vector<uint64_t>(1, 1)) << k.name;  // the one image before the failure
    bool yolo = k.format == Format::Yolo;
    auto picture = [&](const ExportImage& im) { return out / (yolo ? "images/train" : "JPEGImages") / im.file_name; };
    auto label = [&](const ExportImage& im) {
      return out / (yolo ? "labels/train" : "Annotations") / (file_stem(im.file_name) + (yolo ? ".txt" : ".xml"));
    };
    for (size_t i = 0; i < k.images.size(); ++i) {
      auto& im = k.images[i];
      // Within an image the picture is placed before its label is written. When the label fails,
      // that picture has therefore been placed already and stays.
      bool picture_kept = i < k.failing || (i == k.failing && k.label_fails);
      EXPECT_EQ(fs::exists(picture(im)), picture_kept) << k.name << " " << i;
      // The label name of this image is too long to exist, and even asking for it can give an
      // error, so it is left out.
      if (im.file_name != long_name) {
        EXPECT_EQ(fs::exists(label(im)), i < k.failing) << k.name << " " << i;
      }
    }
  }
}

// ---------------------------------------------------------------- steps spread over threads

namespace {

// Steps of place_and_label_each that only record what ran; `fail` lists steps (2i picture, 2i + 1
// label) that give an error naming themselves, `throws` one that throws instead.
struct StepLog {
  size_t n;
  std::vector<size_t> fail;
  size_t throws = SIZE_MAX;
  // this failing step waits until another one has failed, so a later step fails first
  size_t late = SIZE_MAX;
  // The trailing parentheses in the constructor set each counter to zero. They are atomic because
  // different threads may run the steps.
  std::unique_ptr<std::atomic<int>[]> placed, labelled, unlabelled;
  std::atomic<size_t> failed_others{0};

  explicit StepLog(size_t count) : n(count), placed(new std::atomic<int>[count]()),
                                   labelled(new std::atomic<int>[count]()), unlabelled(new std::atomic<int>[count]()) {}

  // Runs one step: it throws, succeeds or fails, depending on its number. Steps are numbered as a
  // single loop would run them, so the lowest failing number is the one that loop would have met.
  Status step(size_t s) {
    if (s == throws) throw std::runtime_error("thrown at " + std::to_string(s));
    if (std::find(fail.begin(), fail.end(), s) == fail.end()) return {};
    if (s == late) {
      // Blocks until some other step has failed. It needs a second failing step and a thread free
      // to reach it, otherwise it would wait forever.
      for (size_t seen = failed_others.load(); seen == 0; seen = failed_others.load()) failed_others.wait(seen);
    } else {
      // The count is raised before the wake-up, so a step that starts waiting later sees it and
      // does not block.
      failed_others.fetch_add(1);
      failed_others.notify_all();
    }
    return fail_message("step " + std::to_string(s));
  }
  static Status fail_message(std::string text) { return tagloom::fail(AppError::message(std::move(text))); }
};

}  // namespace

TEST(PlaceAndLabelEach, EndsAsTheSingleLoopWouldWhateverThreadFailsFirst) {
  constexpr size_t kImages = 200;
  struct Case {
    const char* name;
    std::vector<size_t> fail;
    size_t throws = SIZE_MAX;
    size_t late = SIZE_MAX;
    size_t first = SIZE_MAX;  // the step whose error comes back; SIZE_MAX: success
  };
  std::vector<Case> cases = {
      {"all fine", {}},
      {"first picture", {0}, SIZE_MAX, SIZE_MAX, 0},
      {"a label in the middle", {115}, SIZE_MAX, SIZE_MAX, 115},
      {"last label", {2 * kImages - 1}, SIZE_MAX, SIZE_MAX, 2 * kImages - 1},
      {"a picture and later steps", {60, 61, 300}, SIZE_MAX, SIZE_MAX, 60},
      // the early failure comes last in time; its error still wins and the later work is undone
      {"early step fails after later ones", {9, 250, 391}, SIZE_MAX, 9, 9},
      {"a throw", {}, 77, SIZE_MAX, 77},
      {"an error before a throw", {40}, 45, SIZE_MAX, 40},
      {"a throw before an error", {45}, 40, SIZE_MAX, 40},
  };
  // The first number is the count of threads, the second how many images a thread takes at a time.
  // A chunk of 1 mixes the threads most, and 3 does not divide 200 evenly.
  const std::vector<detail::Spread> spreads = {{1, 32}, {4, 1}, {4, 3}, {3, 16}};
  for (auto& spread : spreads) {
    for (auto& k : cases) {
      std::string name = std::string(k.name) + " / " + std::to_string(spread.workers) + " threads, chunk " +
                         std::to_string(spread.chunk);
      if (k.late != SIZE_MAX && spread.workers == 1) continue;  // one thread cannot reach the later steps first
      StepLog log(kImages);
      log.fail = k.fail;
      log.throws = k.throws;
      log.late = k.late;
      ExportResult result;
      result.images = kImages;
      std::vector<uint64_t> progress;
      const auto caller = std::this_thread::get_id();
      bool off_thread = false;
      Progress report = [&](uint64_t done, uint64_t) {
        // Threads must not call progress themselves: a callback written for the calling thread
        // need not be ready for others.
        off_thread |= std::this_thread::get_id() != caller;
        progress.push_back(done);
      };
      detail::WriteJob job;
      job.result = &result;
      job.progress = &report;
      // The counter goes up only after the step has succeeded, so it counts pictures really placed
      // and not attempts.
      auto place = [&](size_t i, PlacedFile& p) -> Status {
        TRY(log.step(2 * i));
        log.placed[i]++;
        p = {"/nowhere/" + std::to_string(i), static_cast<int64_t>(i)};
        return {};
      };
      auto label = [&](size_t i) -> Status {
        TRY(log.step(2 * i + 1));
        log.labelled[i]++;
        return {};
      };
      // Undoing a label is counted separately, so the difference between the two counters tells
      // whether the label is still there.
      auto unlabel = [&](size_t i) { log.unlabelled[i]++; };

      Status st;
      std::string thrown;
      try {
        st = detail::place_and_label_each(job, kImages, place, label, unlabel, spread);
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      const size_t first = k.first;
      // Success is marked by the largest possible number. The comparisons of a step with first
      // further down then hold for every step, so no separate branch is needed there.
      if (first == SIZE_MAX) {
        EXPECT_TRUE(st && thrown.empty()) << name;
      } else if (first == k.throws) {
        // An exception thrown on a worker has to arrive at the caller with its own type and text,
        // just as if the loop had run there.
        EXPECT_EQ(thrown, "thrown at " + std::to_string(first)) << name;
      } else {
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().cause, "step " + std::to_string(first)) << name;
      }
      // every image before the failing step, in order, on the calling thread
      size_t complete = first == SIZE_MAX ? kImages : first / 2;
      std::vector<uint64_t> expected(complete);
      std::iota(expected.begin(), expected.end(), 1);
      EXPECT_EQ(progress, expected) << name;
      EXPECT_FALSE(off_thread) << name;
      // For step 115 this gives 58, as the picture of image 57 was placed before its label failed.
      // For step 60 it gives 30. Pictures placed beyond that by other threads must not be in the
      // result.
      size_t pictures_kept = first == SIZE_MAX ? kImages : (first + 1) / 2;
      ASSERT_EQ(result.placed_files.size(), pictures_kept) << name;
      for (size_t i = 0; i < kImages; ++i) {
        if (i < pictures_kept) {
          EXPECT_EQ(result.placed_files[i].image_id, static_cast<int64_t>(i)) << name;
        }
        // each step ran at most once; every one before the failure ran
        EXPECT_LE(log.placed[i].load(), 1) << name << " " << i;
        if (2 * i < first) {
          EXPECT_EQ(log.placed[i].load(), 1) << name << " " << i;
        }
        if (2 * i + 1 < first) {
          EXPECT_EQ(log.labelled[i].load(), 1) << name << " " << i;
        }
        // A label written beyond the failing step has to be taken back, so exactly those before it
        // remain.
        bool label_left = log.labelled[i].load() - log.unlabelled[i].load() == 1;
        EXPECT_EQ(label_left, 2 * i + 1 < first) << name << " " << i;
        EXPECT_LE(log.unlabelled[i].load(), log.labelled[i].load()) << name << " " << i;
      }
    }
  }
}

TEST(PlaceAndLabelEach, ProgressThatThrowsEndsTheExportAfterThatImage) {
  for (size_t workers : {1, 4}) {
    StepLog log(300);
    ExportResult result;
    result.images = 300;
    Progress report = [](uint64_t done, uint64_t) {
      // Progress for 50 comes after the picture and label of that image are done, so it counts as
      // finished although the callback throws.
      if (done == 50) throw std::runtime_error("cancelled");
    };
    detail::WriteJob job;
    job.result = &result;
    job.progress = &report;
    std::atomic<int> labels_left{0};
    auto place = [&](size_t i, PlacedFile& p) -> Status {
      p = {"/nowhere", static_cast<int64_t>(i)};
      return {};
    };
    auto label = [&](size_t) -> Status {
      labels_left++;
      return {};
    };
    auto unlabel = [&](size_t) { labels_left--; };
    // The same outcome is expected from one thread and from four, where later images may already
    // be under way when the exception is thrown.
    EXPECT_THROW(detail::place_and_label_each(job, 300, place, label, unlabel, {workers, 2}), std::runtime_error);
    EXPECT_EQ(result.placed_files.size(), 50u) << workers;
    // Labels the other threads wrote past image 50 must have been removed again.
    EXPECT_EQ(labels_left.load(), 50) << workers;
  }
}

TEST(WriteNewFile, RefusesAnExistingFileAndTakesBackOneCutShort) {
  TempDir t;
  ASSERT_TRUE(detail::write_new_file(t / "a.txt", "first"));
  auto again = detail::write_new_file(t / "a.txt", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Io);
  // The refused second write must not have emptied or changed the first file.
  EXPECT_EQ(slurp(t / "a.txt"), "first");

  // A file size limit lets the first bytes in and refuses the rest, as a full disk would.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Once it is ignored, the write returns an error that
  // the code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again below.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = detail::write_new_file(t / "b.txt", std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the handler are put back before the first check, because a failed ASSERT leaves
  // the function and would keep them for the tests that follow.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  // Error 27 is the Linux code for a file that is too large.
  EXPECT_NE(cut.error().cause.find("(os error 27)"), std::string::npos) << cut.error().cause;
  // Sixteen bytes could be written, so a partial file did exist and has to be deleted again.
  EXPECT_FALSE(fs::exists(t / "b.txt"));
}

// Enough images for the export to spread them over threads: every file where it belongs, the
// results in image order.
TEST_F(DatasetWriter, ManyImagesEndUpAsOneThreadWouldWriteThem) {
  TempDir t;
  std::vector<ExportImage> list;
  std::string yolo_list, voc_train;
  for (int i = 0; i < 400; ++i) {
    auto name = "p" + std::to_string(i) + ".jpg";
    touch(t / "src" / name, name);
    // Every fourth image goes to val, so 300 of the 400 are left in the train list.
    auto im = image(i + 1, t / "src" / name, i % 4 == 0 ? "val" : "train");
    im.boxes = {{0, static_cast<double>(i % 50), 0, 10, 20}};
    list.push_back(im);
    // The line break is added before an entry and not after it, so the expected list ends without
    // one.
    if (i % 4 && !voc_train.empty()) voc_train += '\n';
    if (i % 4) voc_train += "p" + std::to_string(i);
  }
  for (Format f : {Format::Yolo, Format::Voc}) {
    // Links and copies are both tried, as the order of the results must not depend on how long
    // placing a picture takes.
    for (bool copy : {false, true}) {
      auto out = t / ("out" + std::to_string(static_cast<int>(f)) + (copy ? "c" : "l"));
      std::vector<uint64_t> calls;
      auto r = write_dataset(detect_source(), options(f, out, copy), {"c"}, list,
                             [&](uint64_t d, uint64_t) { calls.push_back(d); });
      ASSERT_TRUE(r) << r.error().cause;
      ASSERT_EQ(r->placed_files.size(), list.size());
      ASSERT_EQ(calls.size(), list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(calls[i], i + 1);
        EXPECT_EQ(r->placed_files[i].image_id, list[i].image_id);
        // The file content is the source name, so this catches a picture stored under the name of
        // another image.
        EXPECT_EQ(slurp(r->placed_files[i].path), list[i].file_name);
        auto stem = "p" + std::to_string(i);
        if (f == Format::Yolo) {
          auto text = slurp(out / "labels" / (i % 4 == 0 ? "val" : "train") / (stem + ".txt"));
          // For image 3 the centre is (3 + 5)/100 = 0.08 across and 10/200 = 0.05 down, with a
          // size of 10/100 and 20/200. As x depends on the image, a label written to a neighbour's
          // file is noticed.
          EXPECT_EQ(text, "0 " + fixed6((i % 50 + 5) / 100.0) + " 0.050000 0.100000 0.100000") << i;
        } else {
          auto xml = slurp(out / "Annotations" / (stem + ".xml"));
          EXPECT_NE(xml.find("<filename>" + list[i].file_name + "</filename>"), std::string::npos) << i;
        }
      }
      if (f == Format::Voc) {
        // The set file must follow the image order even though the annotations may have been
        // written by several threads.
        EXPECT_EQ(slurp(out / "ImageSets/Main/train.txt"), voc_train);
      }
    }
  }
}

}  // namespace dataset_export_test
