/*
 * Checks the building blocks of frame tracking without a worker or pictures: which images form one
 * sequence, how annotations turn into a TrackBox and back, how a box is cut to the image, and
 * which annotations count as generated. The sequence tests need database rows and take them from
 * FrameProject; the others work on plain values. Most are tables of cases, where a nullopt result
 * means that no box comes out.
 */
#include <gtest/gtest.h>

#include "frame_fixture.hpp"
#include "video/frames.hpp"

namespace frames_test {

using namespace tagloom;
using namespace tagloom::video;
using testkit::ann;
using testkit::FrameProject;

namespace {
std::vector<std::string> paths_of(const FrameSequence& s) {
  std::vector<std::string> out;
  for (auto& [id, path] : s.frames) out.push_back(path);
  return out;
}
}  // namespace

TEST(FrameSequence, FolderOfAPath) {
  struct Case {
    std::string path, folder;
  };
  // The folder is the text before the last separator, whichever of the two kinds it is, and is not
  // normalised: "c/d\e.jpg" gives "c/d" and "c\d/e.jpg" gives "c\d". A file at the root and one
  // without a folder both give the empty string.
  std::vector<Case> cases = {
      {"shots/a.jpg", "shots"},   {"shots\\b.jpg", "shots"}, {"c/d\\e.jpg", "c/d"},
      {"c\\d/e.jpg", "c\\d"},     {"/abs/x.jpg", "/abs"},    {"a.jpg", ""},
      {"/a.jpg", ""},             {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(folder_of_path(c.path), c.folder) << c.path;
}

TEST(FrameSequence, SameFolderByteForByteInPathOrder) {
  FrameProject fp;
  // The project's own "shots" folder named absolutely: the same directory on disk, another folder here.
  const std::string abs = (fp.project->folder / "shots" / "abs.jpg").string();
  std::map<std::string, int64_t> id;
  // Rows go in out of path order, so a list sorted by id would fail the first case. abs is passed
  // as c_str() because the braced list needs one element type, const char*.
  for (std::string p : {"shots/b.jpg", "shots\\a.jpg", "shots/img9.jpg", "shots/img10.jpg", "shots/img000010.jpg",
                        "shots/img000009.jpg", "Shots/c.jpg", "c/d/a.jpg", "c\\d\\b.jpg", "/data/shots/z.jpg",
                        "top.jpg", "other.png", "shots/sub/deep.jpg", abs.c_str()})
    id[p] = fp.add(p);
  struct Case {
    std::string of;
    std::vector<std::string> frames;
  };
  // Only the separator before the file name may differ within a folder: "shots/b.jpg" and
  // "shots\a.jpg" share "shots", but "c/d" and "c\d" are two folders. Case counts too, and
  // subfolders are not included.
  std::vector<Case> cases = {
      // "/" sorts before "\"; file names in byte order, not numeric order.
      {"shots\\a.jpg",
       {"shots/b.jpg", "shots/img000009.jpg", "shots/img000010.jpg", "shots/img10.jpg", "shots/img9.jpg",
        "shots\\a.jpg"}},
      {"Shots/c.jpg", {"Shots/c.jpg"}},
      {"c/d/a.jpg", {"c/d/a.jpg"}},
      {"c\\d\\b.jpg", {"c\\d\\b.jpg"}},
      {"/data/shots/z.jpg", {"/data/shots/z.jpg"}},
      {"top.jpg", {"other.png", "top.jpg"}},
      {"shots/sub/deep.jpg", {"shots/sub/deep.jpg"}},
      {abs, {abs}},
  };
  for (auto& c : cases) {
    auto s = list_folder_frames(*fp.project, id[c.of]);
    ASSERT_TRUE(s) << c.of << ": " << s.error().cause;
    EXPECT_EQ(paths_of(*s), c.frames) << c.of;
    // position must point at the image that was asked for, wherever it falls in the sorted list.
    EXPECT_EQ(s->frames[s->position].first, id[c.of]) << c.of;
    EXPECT_EQ(s->frames[s->position].second, c.of);
  }
}

TEST(FrameSequence, MissingImages) {
  FrameProject fp;
  auto e = list_folder_frames(*fp.project, 42);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().cause, "图片不存在：42");
  // A path stored as bytes reads for the image itself but not as a row of the folder.
  ASSERT_TRUE(fp.project->db.execute(
      "INSERT INTO images (path, width, height, hash, created_at) VALUES (CAST('a.jpg' AS BLOB), 1, 1, 'x', 0)"));
  auto blob = fp.project->db.last_insert_rowid();
  // An ordinary image in the same (empty) folder, so the list has a row and the error comes from
  // the asked image not being among them. That text carries no id, unlike the one for an unknown
  // image.
  fp.add("b.jpg");
  e = list_folder_frames(*fp.project, blob);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().cause, "图片不存在");
}

TEST(TrackBoxes, FromAndToAnnotations) {
  struct Case {
    annotations::Annotation a;
    std::optional<TrackBox> box;
  };
  // A bbox needs an array of exactly four numbers. A pose needs an object with such a box and kpts
  // in groups of three; further keys are ignored. A null label is carried over, and the source has
  // no part in the result.
  std::vector<Case> cases = {
      {ann("bbox", json::parse("[1, 2.5, 3, 4]"), "model", 2), TrackBox{2, "bbox", {}, {1, 2.5, 3, 4}}},
      {ann("bbox", json::parse("[1, 2, 3, 4]"), "manual", std::nullopt), TrackBox{std::nullopt, "bbox", {}, {1, 2, 3, 4}}},
      {ann("bbox", json::parse("[1, 2, 3, 4, 5]")), std::nullopt},
      {ann("bbox", json::parse("[1, 2, \"3\", 4]")), std::nullopt},
      {ann("bbox", json::parse("{\"box\": [1, 2, 3, 4]}")), std::nullopt},
      {ann("polygon", json::parse("[1, 2, 3, 4, 5, 6]")), std::nullopt},
      {ann("keypoints", json::parse(R"({"box": [1, 2, 3, 4], "kpts": [5, 6, 2], "extra": 1})")),
       TrackBox{1, "keypoints", {5, 6, 2}, {1, 2, 3, 4}}},
      {ann("keypoints", json::parse(R"({"box": [1, 2, 3, 4], "kpts": [5, 6]})")), std::nullopt},
      {ann("keypoints", json::parse(R"([1, 2, 3, 4])")), std::nullopt},
      {ann("tag", json::parse("[]")), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(track_box_from_annotation(c.a), c.box) << c.a.type << " " << c.a.data.dump();

  // The way back writes doubles, leaves the score null and takes the source from the caller.
  // Comparing the dumped text pins the number format as well.
  auto a = track_box_to_annotation(TrackBox{2, "bbox", {}, {1, 2, 3, 4}}, "track");
  EXPECT_EQ(annotations::annotation_to_json(a).dump(),
            R"({"labelId":2,"type":"bbox","data":[1.0,2.0,3.0,4.0],"score":null,"source":"track"})");
  a = track_box_to_annotation(TrackBox{std::nullopt, "keypoints", {5, 6, 2}, {1, 2, 3, 4}}, "interp");
  EXPECT_EQ(annotations::annotation_to_json(a).dump(),
            R"({"labelId":null,"type":"keypoints","data":{"box":[1.0,2.0,3.0,4.0],"kpts":[5.0,6.0,2.0]},"score":null,"source":"interp"})");
}

TEST(TrackBoxes, ClampIntoTheImage) {
  struct Case {
    std::array<double, 4> box;
    std::vector<double> kpts;
    uint32_t w, h;
    std::optional<std::array<double, 4>> out;
    std::vector<double> out_kpts;
  };
  // Boxes are x, y, width, height. The visible part is kept and rounded to tenths: x -2.25 with
  // width 10 ends at 7.75, giving 0 and 7.8. Less than one pixel left on a side drops the box, so
  // -5 with width 5.5 leaves 0.5 and is gone. At 99.04 the remaining 0.96 would round to 1 but is
  // still dropped, while 99 leaves exactly 1 and stays.
  std::vector<Case> cases = {
      {{-5, 10, 5.5, 20}, {}, 100, 100, std::nullopt, {}},
      {{95, 10, 20, 20}, {}, 100, 100, std::array<double, 4>{95, 10, 5, 20}, {}},
      {{2.25, 0, 10, 10}, {}, 100, 100, std::array<double, 4>{2.3, 0, 10, 10}, {}},
      {{-2.25, -1, 10, 10}, {}, 100, 100, std::array<double, 4>{0, 0, 7.8, 9}, {}},
      // The pixel test uses the size before rounding.
      {{99.04, 0, 10, 10}, {}, 100, 100, std::nullopt, {}},
      {{99, 0, 10, 10}, {}, 100, 100, std::array<double, 4>{99, 0, 1, 10}, {}},
      {{0, 79.5, 10, 10}, {}, 100, 80, std::nullopt, {}},
      {{150, 10, 10, 10}, {}, 100, 100, std::nullopt, {}},
      // Keypoints are judged against the image, not the box; unplaced ones are only rounded.
      {{10, 10, 20, 20},
       {120, 50, 2, 120, 50, 0, 100, 80, 2, 0, 0, 1, -0.01, 5, 1, 33.33, 44.45, 2, -7.77, 3, 0},
       100,
       80,
       std::array<double, 4>{10, 10, 20, 20},
       {0, 0, 0, 120, 50, 0, 100, 80, 2, 0, 0, 1, 0, 0, 0, 33.3, 44.5, 2, -7.8, 3, 0}},
  };
  // In the keypoint case, (120, 50, 2) lies outside the width of 100 and becomes three zeros,
  // while (100, 80, 2) on the edge stays. The test comes before rounding: -0.01 is outside
  // although it would round to 0. With a third value of 0 a point keeps its place, so -7.77 just
  // becomes -7.8.
  for (auto& c : cases) {
    TrackBox b{1, c.kpts.empty() ? "bbox" : "keypoints", c.kpts, c.box};
    auto r = clamp_annotation_to_image(b, c.w, c.h);
    std::string what = json(c.box).dump();
    // Has to stop the test on a mismatch, since both optionals are read below.
    ASSERT_EQ(r.has_value(), c.out.has_value()) << what;
    if (!r) continue;
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(r->box[i], (*c.out)[i], 1e-9) << what << " " << i;
    ASSERT_EQ(r->keypoints.size(), c.out_kpts.size()) << what;
    for (size_t i = 0; i < c.out_kpts.size(); ++i) EXPECT_NEAR(r->keypoints[i], c.out_kpts[i], 1e-9) << what << " " << i;
    EXPECT_EQ(r->label_id, 1);
    EXPECT_EQ(r->type, b.type);
  }
}

TEST(TrackBoxes, DropGeneratedBoxesKeepsTheRestInOrder) {
  std::vector<annotations::Annotation> list = {
      ann("bbox", json::parse("[1,1,1,1]"), "manual"), ann("bbox", json::parse("[2,2,2,2]"), "track"),
      ann("polygon", json::parse("[0,0,1,0,1,1]"), "model"),
      ann("keypoints", json::parse(R"({"box":[1,1,1,1],"kpts":[]})"), "interp"), ann("tag", json::array(), "ai")};
  // Works in place and drops the track bbox and the interp pose. A box or pose has to have a
  // generated source to go; the model polygon and the ai tag stay.
  drop_generated_boxes(list);
  std::vector<std::string> kept;
  for (auto& a : list) kept.push_back(a.type + " " + a.source);
  EXPECT_EQ(kept, (std::vector<std::string>{"bbox manual", "polygon model", "tag ai"}));
  EXPECT_TRUE(is_keyframe(list));
  // Removes the manual bbox, the entry that made the list a keyframe; the polygon and the tag are
  // left.
  list.erase(list.begin());
  EXPECT_FALSE(is_keyframe(list)) << "a polygon by hand does not make a keyframe";
}

}  // namespace frames_test
