/*
 * Tests the filling of frames between two keyframes: pair_keyframe_boxes matches the objects of
 * both ends, and interpolate_keyframes writes the boxes and poses in between. The tests that write
 * label frames in a FrameProject and pass only the current frame; the earlier keyframe is searched
 * for backwards and needs a manual box, while the current frame's boxes count whatever their
 * source. Results are mostly read back as text, which fixes the order of the shapes as well as
 * their numbers. Frames are saved one after another, so a failure keeps those already written.
 */
#include <gtest/gtest.h>

#include "frame_fixture.hpp"
#include "video/interpolate.hpp"

namespace interpolate_test {

using namespace tagloom;
using namespace tagloom::video;
using testkit::ann;
using testkit::FrameProject;

namespace {
// x and y are the top left corner, followed by width and height.
json box(double x, double y, double w, double h) { return json::array({x, y, w, h}); }
// k holds three numbers per point: x, y and visibility, where 0 means the point is not placed.
json pose(json b, std::vector<double> k) { return json{{"box", std::move(b)}, {"kpts", std::move(k)}}; }
// Empty on success, so a call that wrongly succeeds also differs from an expected error text.
std::string text_of(const Result<InterpolateResult>& r) { return r ? "" : r.error().cause; }
}  // namespace

TEST(Interpolation, FillsTheFramesBetweenLinearly) {
  FrameProject fp;
  auto f = fp.frames(6);
  fp.label(f[0], {ann("bbox", box(0, 0, 10, 10)),
                  ann("keypoints", pose(box(50, 50, 20, 20), {50, 50, 2, 60, 60, 2, 70, 70, 1}), "manual", 2)});
  // The current frame's boxes count whatever their source.
  fp.label(f[4], {ann("bbox", box(40, 0, 10, 10), "model"),
                  ann("keypoints", pose(box(54, 50, 20, 20), {54, 50, 1, 64, 60, 0, 74, 70, 2}), "track", 2)});
  // Only the current frame is named. The search finds f[0] by itself and reports it as fromId.
  auto r = interpolate_keyframes(*fp.project, f[4]);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(interpolate_result_json(*r).dump(),
            json({{"fromId", f[0]}, {"frames", 3}, {"objects", 2}, {"unmatched", 0}}).dump());
  // t = 0.25, 0.5, 0.75; the visibility of a point comes from the earlier keyframe below 0.5, from
  // the current one from 0.5 on; a point unplaced at either end is unplaced throughout. The pose
  // overlaps its partner more than the box does, so its pair comes first.
  EXPECT_EQ(fp.shapes(f[1]), (std::vector<std::string>{
                                 R"(keypoints interp {"box":[51.0,50.0,20.0,20.0],"kpts":[51.0,50.0,2.0,0.0,0.0,0.0,71.0,70.0,1.0]})",
                                 "bbox interp [10.0,0.0,10.0,10.0]"}));
  // Halfway, the box is at (0 + 40) / 2 = 20 and the pose at (50 + 54) / 2 = 52. The first point's
  // visibility is now the current frame's 1, no longer the earlier 2. The second point is unplaced
  // in f[4], so it is written as three zeros.
  EXPECT_EQ(fp.shapes(f[2]), (std::vector<std::string>{
                                 R"(keypoints interp {"box":[52.0,50.0,20.0,20.0],"kpts":[52.0,50.0,1.0,0.0,0.0,0.0,72.0,70.0,2.0]})",
                                 "bbox interp [20.0,0.0,10.0,10.0]"}));
  EXPECT_EQ(fp.shapes(f[3])[1], "bbox interp [30.0,0.0,10.0,10.0]");
  // The pose comes first in the frame and keeps the class of its keyframes.
  EXPECT_EQ(fp.read(f[1]).annotations[0].label_id, 2);
  EXPECT_EQ(fp.read(f[1]).status, "labeled");
  EXPECT_TRUE(fp.shapes(f[5]).empty()) << "nothing past the current frame";
}

// With a gap of two the only frame between lies at t = 0.5, exactly where visibility changes over
// to the current frame. The points therefore get 2 and 1, not the earlier 1 and 2, at x = 15 and
// 25.
TEST(Interpolation, GapOfTwoTakesTheCurrentFramesVisibility) {
  FrameProject fp;
  auto f = fp.frames(3);
  fp.label(f[0], {ann("keypoints", pose(box(10, 10, 20, 20), {10, 10, 1, 20, 20, 2}))});
  fp.label(f[2], {ann("keypoints", pose(box(20, 10, 20, 20), {20, 10, 2, 30, 20, 1}))});
  ASSERT_TRUE(interpolate_keyframes(*fp.project, f[2]));
  EXPECT_EQ(fp.read(f[1]).annotations[0].data.dump(), R"({"box":[15.0,10.0,20.0,20.0],"kpts":[15.0,10.0,2.0,25.0,20.0,1.0]})");
}

TEST(Interpolation, PairingOfKeyframeBoxes) {
  // A 300 x 400 image: the diagonal is 500, so centres 150 apart are at 0.30 of it, 180 at 0.36.
  TrackBox a{1, "bbox", {}, {0, 0, 10, 10}};
  // Both helpers take the box by value and return the changed copy, so a and kp stay intact as
  // templates for the cases.
  auto at = [](TrackBox b, double x, double y) {
    b.box[0] = x;
    b.box[1] = y;
    return b;
  };
  auto with = [](TrackBox b, auto f) {
    f(b);
    return b;
  };
  using Pairs = std::vector<std::pair<size_t, size_t>>;
  // Each pair is an index into A and an index into B, listed in the order the pairs were accepted.
  struct Case {
    std::string name;
    std::vector<TrackBox> A, B;
    Pairs pairs;
  };
  // One point, as three numbers. The case with different counts sets it against two points.
  TrackBox kp{1, "keypoints", {1, 1, 2}, {0, 0, 10, 10}};
  // The distance limit lies between 0.30 and 0.36 of the diagonal. The long boxes have centres
  // about 243 apart, or 0.49, and pair only because they share a 10 x 10 corner. In the crosswise
  // case the right partners are 1 apart and the wrong ones 41 and 39. With three against two, each
  // box is used at most once and the third stays alone.
  std::vector<Case> cases = {
      {"apart by 0.30 of the diagonal", {a}, {at(a, 150, 0)}, {{0, 0}}},
      {"apart by 0.36 of the diagonal", {a}, {at(a, 180, 0)}, {}},
      {"overlapping pairs however far the centres", {with(a, [](auto& b) { b.box = {0, 0, 300, 10}; })},
       {with(a, [](auto& b) { b.box = {290, 0, 10, 400}; })}, {{0, 0}}},
      {"other class", {a}, {with(a, [](auto& b) { b.label_id = 2; })}, {}},
      {"no class with a class", {with(a, [](auto& b) { b.label_id.reset(); })}, {a}, {}},
      {"no class with no class", {with(a, [](auto& b) { b.label_id.reset(); })},
       {with(a, [](auto& b) { b.label_id.reset(); })}, {{0, 0}}},
      {"bbox with keypoints", {a}, {kp}, {}},
      {"different point counts", {kp}, {with(kp, [](auto& b) { b.keypoints = {1, 1, 2, 2, 2, 2}; })}, {}},
      {"equal point counts", {kp}, {kp}, {{0, 0}}},
      // Two objects that keep their places pair with themselves first, not crosswise.
      {"self pairs first", {a, at(a, 40, 0)}, {at(a, 41, 0), at(a, 1, 0)}, {{0, 1}, {1, 0}}},
      {"three against two", {a, at(a, 100, 100), at(a, 250, 350)}, {at(a, 2, 0), at(a, 102, 100)}, {{0, 0}, {1, 1}}},
  };
  for (auto& c : cases) EXPECT_EQ(pair_keyframe_boxes(c.A, c.B, 300, 400), c.pairs) << c.name;
}

TEST(Interpolation, FramesBetweenKeepTheirOtherShapesAndClampToTheirOwnSize) {
  FrameProject fp;
  // f1 and f2 lie at a third and two thirds of the way. f2 is smaller than the other frames, which
  // brings in the clamping.
  auto f0 = fp.add("v/a.jpg"), f1 = fp.add("v/b.jpg"), f2 = fp.add("v/c.jpg", 25, 30), f3 = fp.add("v/d.jpg");
  // The third box has class 2, which f3 lacks, so it is the one counted as unmatched.
  fp.label(f0, {ann("bbox", box(0, 0, 10, 10)), ann("bbox", box(60, 60, 20, 20)), ann("bbox", box(0, 80, 5, 5), "manual", 2)});
  // The box and the pose here come from a machine, so new ones replace them and the search passes
  // over this frame. The polygon and the tag are manual, but they do not make a keyframe and must
  // survive.
  fp.label(f1, {ann("bbox", box(1, 1, 5, 5), "track"), ann("polygon", json::array({0, 0, 5, 0, 5, 5})),
                ann("tag", json::array(), "manual", 2), ann("keypoints", pose(box(1, 1, 2, 2), {}), "model")});
  fp.label(f3, {ann("bbox", box(30, 0, 10, 10), "manual"), ann("bbox", box(66, 60, 20, 20), "manual")});
  // Taken before the call, for comparison with the keyframes afterwards.
  auto before = fp.read(f0), current = fp.read(f3);

  auto r = interpolate_keyframes(*fp.project, f3);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->objects, 2u);
  EXPECT_EQ(r->unmatched, 1u) << "three boxes against two";
  // New boxes follow the frame's other shapes, in the order the pairs were accepted (cheapest first).
  EXPECT_EQ(fp.shapes(f1), (std::vector<std::string>{"polygon manual [0,0,5,0,5,5]", "tag manual []",
                                                     "bbox interp [62.0,60.0,20.0,20.0]",
                                                     "bbox interp [10.0,0.0,10.0,10.0]"}));
  // The 25 x 30 frame: one box is cut at its edge, the other lies outside it and is left out here only.
  EXPECT_EQ(fp.shapes(f2), (std::vector<std::string>{"bbox interp [20.0,0.0,5.0,10.0]"}));
  // The keyframes are only read.
  EXPECT_EQ(annotations::image_annotations_to_json(fp.read(f0)), annotations::image_annotations_to_json(before));
  EXPECT_EQ(annotations::image_annotations_to_json(fp.read(f3)), annotations::image_annotations_to_json(current));
}

TEST(Interpolation, AFailedSaveKeepsTheFramesSavedBeforeIt) {
  FrameProject fp;
  auto f = fp.frames(5);
  fp.label(f[0], {ann("bbox", box(0, 0, 10, 10))});
  fp.label(f[4], {ann("bbox", box(40, 0, 10, 10))});
  // A polygon the save refuses, put in behind the store's back; it stays with the frame.
  fp.insert_raw(f[3], "polygon", "[0, 0, 500, 0, 500, 5]", "model");
  // A machine box that a successful save would have replaced. Finding it unchanged at the end
  // shows that a failed frame is not left half written.
  fp.insert_raw(f[3], "bbox", "[1, 1, 1, 1]", "track");
  auto r = interpolate_keyframes(*fp.project, f[4]);
  // f[1] and f[2] are saved before f[3] fails, so the call reports an error although two frames
  // have changed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "多边形超出了图片范围");
  EXPECT_EQ(fp.shapes(f[1]), (std::vector<std::string>{"bbox interp [10.0,0.0,10.0,10.0]"}));
  EXPECT_EQ(fp.shapes(f[2]), (std::vector<std::string>{"bbox interp [20.0,0.0,10.0,10.0]"}));
  EXPECT_EQ(fp.shapes(f[3]), (std::vector<std::string>{"polygon model [0,0,500,0,500,5]", "bbox track [1,1,1,1]"}));
}

TEST(Interpolation, Refusals) {
  struct Case {
    std::string name;
    // Labels the frames a case needs and returns the id to interpolate from.
    std::function<int64_t(FrameProject&, const std::vector<int64_t>&)> setup;  // the current frame
    std::string error;
  };
  std::vector<Case> cases = {
      {"no such image", [](FrameProject&, auto&) { return int64_t{999}; }, "图片不存在：999"},
      {"current frame without boxes",
       [](FrameProject& fp, auto& f) {
         fp.label(f[0], {ann("bbox", box(0, 0, 10, 10))});
         // A polygon is no box or pose, so the frame counts as having nothing to interpolate
         // towards.
         fp.label(f[3], {ann("polygon", json::array({0, 0, 5, 0, 5, 5}))});
         return f[3];
       },
       "这一帧还没有框：先标好这一帧，再从上一个关键帧插值过来"},
      {"the first frame of its folder",
       [](FrameProject& fp, auto& f) {
         fp.label(f[0], {ann("bbox", box(0, 0, 10, 10))});
         return f[0];
       },
       "往前没找到关键帧：先在前面某一帧手动标好，再标这一帧，然后插值"},
      {"earlier frames with machine boxes only",
       [](FrameProject& fp, auto& f) {
         // A model's box does not make a keyframe, and neither does the manual polygon on f[2], so
         // the search reaches the start of the folder.
         fp.label(f[0], {ann("bbox", box(0, 0, 10, 10), "model")});
         fp.label(f[2], {ann("polygon", json::array({0, 0, 5, 0, 5, 5}))});
         fp.label(f[3], {ann("bbox", box(0, 0, 10, 10))});
         return f[3];
       },
       "往前没找到关键帧：先在前面某一帧手动标好，再标这一帧，然后插值"},
      {"the keyframe is the frame before",
       [](FrameProject& fp, auto& f) {
         // f[0] would leave frames to fill, but the nearest keyframe, f[2], decides. The search
         // does not go on to an older one.
         fp.label(f[0], {ann("bbox", box(0, 0, 10, 10))});
         fp.label(f[2], {ann("bbox", box(0, 0, 10, 10))});
         fp.label(f[3], {ann("bbox", box(0, 0, 10, 10))});
         return f[3];
       },
       "上一个关键帧就是前一帧，中间没有要插值的帧"},
      {"nothing pairs",
       [](FrameProject& fp, auto& f) {
         fp.label(f[0], {ann("bbox", box(0, 0, 10, 10))});
         // The same place but another class, so the boxes never pair and the call fails instead of
         // writing empty frames.
         fp.label(f[3], {ann("bbox", box(0, 0, 10, 10), "manual", 2)});
         return f[3];
       },
       "两个关键帧上的目标对不上（要同一个类别、位置别差太远）"},
  };
  for (auto& c : cases) {
    FrameProject fp;
    auto f = fp.frames(4);
    // Present in every case for two reasons: as a tracked box it must not be taken for a keyframe,
    // and if it is still there afterwards, the refused call wrote nothing to this frame.
    fp.label(f[1], {ann("bbox", box(5, 5, 5, 5), "track")});
    auto r = interpolate_keyframes(*fp.project, c.setup(fp, f));
    EXPECT_EQ(text_of(r), c.error) << c.name;
    EXPECT_EQ(fp.shapes(f[1]), (std::vector<std::string>{"bbox track [5.0,5.0,5.0,5.0]"})) << c.name << ": nothing written";
  }
}

}  // namespace interpolate_test
