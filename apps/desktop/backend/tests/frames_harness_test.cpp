/*
 * Runs the frame commands through Harness: interpolation between two labelled frames, and tracking
 * with a fake worker whose output is scripted. FrameHarness prepares the home folder, the
 * interpreter, the project and real JPEG files, then keeps the image ids in frame order, so f[2]
 * is the third frame. The tests save annotations with commands, run the one under test, and read
 * the frames back to see which were filled and which were left alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_runtime.hpp"
#include "harness_client.hpp"

namespace frames_harness_test {

using namespace tagloom;
using testkit::Harness;
namespace fs = std::filesystem;

namespace {
// A project whose folder "clip" holds `n` 64 x 48 JPEG frames made by ImageMagick, each its own colour.
struct FrameHarness {
  // First member, because home, local and project are initialised from its folder.
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  fs::path local = home / ".local/share/com.dovecrest.tagloom";
  fs::path project = home / "p";
  std::vector<int64_t> ids;

  FrameHarness() { fs::create_directories(home); }

  Harness start(size_t n) {
    // Installed under this home's data folder, not at the default place in FakeRuntime, before the
    // harness starts.
    f.install_python(local / "env/bin/python");
    Harness h(home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}});
    h.ok("create_project", {{"parent", home.string()}, {"name", "p"}, {"task", "detect"}});
    fs::create_directories(project / "clip");
    for (size_t i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%02zu.jpg", i);
      // Red grows by 20 a frame, so f03 is rgb(60,90,40); the value stays within 255 for up to 13
      // frames.
      std::string cmd = "convert -size 64x48 xc:'rgb(" + std::to_string(20 * i) + ",90,40)' '" +
                        (project / "clip" / name).string() + "'";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("convert failed");
    }
    auto r = h.ok("import_images", {{"paths", {(project / "clip").string()}}, {"copy", false}});
    // A short import would leave ids with fewer entries than the tests index into.
    if (r["added"] != n) throw std::runtime_error("import: " + r.dump());
    // in file-name order, which is the frame order
    std::map<std::string, int64_t> by_name;
    // The map sorts by name, so the order in which the ids are listed does not matter; two-digit
    // names sort correctly for up to 100 frames.
    for (auto& id : h.ok("list_image_ids", {{"status", nullptr}}))
      by_name[h.ok("load_annotations", {{"imageId", id}})["name"].get<std::string>()] = id.get<int64_t>();
    for (auto& [name, id] : by_name) ids.push_back(id);
    return h;
  }
};

json box_ann(json data, const std::string& source = "manual", json label = nullptr) {
  return json{{"labelId", label}, {"type", "bbox"}, {"data", std::move(data)}, {"score", nullptr}, {"source", source}};
}
// Saved data comes back with its integers ([1,1,5,5]) while generated boxes hold doubles
// ([6.0,2.0,10.0,10.0]), so the text also shows which of the two a frame has.
json shapes(Harness& h, int64_t id) {
  json out = json::array();
  // Kept in a variable because looping over ["annotations"] of a temporary would leave the
  // reference dangling.
  auto reply = h.ok("load_annotations", {{"imageId", id}});
  for (auto& a : reply["annotations"])
    out.push_back(a["type"].get<std::string>() + " " + a["source"].get<std::string>() + " " + a["data"].dump());
  return out;
}
}  // namespace

TEST(FramesHarness, InterpolationBetweenTwoKeyframes) {
  FrameHarness s;
  // Asked before start has created a project; this temporary harness is gone by the end of the
  // statement.
  EXPECT_EQ(Harness(s.home).error("interpolate_frames", {{"imageId", 1}}), "还没有打开项目");
  auto h = s.start(6);
  auto& f = s.ids;
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(h.ok("load_annotations", {{"imageId", f[0]}})["name"], "f00.jpg");
  json poly = {{"labelId", nullptr}, {"type", "polygon"}, {"data", {1, 1, 9, 1, 9, 9}}, {"score", nullptr}, {"source", "manual"}};
  h.ok("save_annotations", {{"imageId", f[0]}, {"annotations", {box_ann({0, 0, 10, 10})}}});
  // The middle frame gets a polygon, which must survive, and a track box, which must give way to
  // the interpolated one and not count as a keyframe.
  h.ok("save_annotations", {{"imageId", f[2]}, {"annotations", {poly, box_ann({5, 5, 5, 5}, "track")}}});
  // From f[0] to f[4] the box moves by (24, 8) in four steps, so (6, 2) a frame: f[1] starts at
  // (6, 2) and f[2] at (12, 4).
  h.ok("save_annotations", {{"imageId", f[4]}, {"annotations", {box_ann({24, 8, 10, 10})}}});

  auto r = h.ok("interpolate_frames", {{"imageId", f[4]}});
  EXPECT_EQ(r.dump(), json({{"fromId", f[0]}, {"frames", 3}, {"objects", 1}, {"unmatched", 0}}).dump());
  EXPECT_EQ(shapes(h, f[1]), json({"bbox interp [6.0,2.0,10.0,10.0]"}));
  EXPECT_EQ(shapes(h, f[2]), json({"polygon manual [1,1,9,1,9,9]", "bbox interp [12.0,4.0,10.0,10.0]"}));
  EXPECT_EQ(h.ok("load_annotations", {{"imageId", f[3]}})["status"], "labeled");

  // Each refusal follows from the frame's place: f[0] has nothing before it, f[1] comes right
  // after keyframe f[0], f[5] has no box, and 999 is no image.
  EXPECT_EQ(h.error("interpolate_frames", {{"imageId", f[0]}}), "往前没找到关键帧：先在前面某一帧手动标好，再标这一帧，然后插值");
  EXPECT_EQ(h.error("interpolate_frames", {{"imageId", f[1]}}), "上一个关键帧就是前一帧，中间没有要插值的帧");
  EXPECT_EQ(h.error("interpolate_frames", {{"imageId", f[5]}}), "这一帧还没有框：先标好这一帧，再从上一个关键帧插值过来");
  EXPECT_EQ(h.error("interpolate_frames", {{"imageId", 999}}), "图片不存在：999");
  // The texts follow the window's language.
  h.ok("set_language", {{"lang", "en"}});
  EXPECT_NE(h.error("interpolate_frames", {{"imageId", f[0]}}), "往前没找到关键帧：先在前面某一帧手动标好，再标这一帧，然后插值");
}

// Tracking starts from two objects on f[0] and ends before the hand-labelled f[3]. The second
// frame reply is scripted as raw text because json::parse would itself refuse 1e400.
TEST(FramesHarness, TrackingWithTheFakeWorker) {
  FrameHarness s;
  // Frame 1: the box as it was, the pose moved and twice as wide; frame 2: the box moved right and
  // out of the picture, the pose lost to a number no double holds.
  s.f.scenario({{"track", json::parse(R"([
      {"json": {"type": "log", "msg": "loading"}},
      {"json": {"type": "frame", "boxes": [[50, 10, 5, 10], [30, 24, 20, 10]]}},
      {"out": "{\"type\": \"frame\", \"boxes\": [[60, 10, 10, 10], [1e400, 0, 5, 5]]}"},
      {"json": {"type": "done", "lost": 1}}])")}});
  auto h = s.start(5);
  auto& f = s.ids;
  EXPECT_NE(h.error("track_frames", {{"imageId", f[0]}, {"count", -1}}).find("expected u64"), std::string::npos);
  // A pose from a model, to show that the starting objects need not be drawn by hand.
  json kp = {{"labelId", nullptr}, {"type", "keypoints"}, {"data", {{"box", {20, 20, 10, 10}}, {"kpts", {25, 25, 2, 22, 27, 1}}}},
             {"score", nullptr}, {"source", "model"}};
  h.ok("save_annotations", {{"imageId", f[0]}, {"annotations", {box_ann({50, 10, 5, 10}), kp}}});
  h.ok("save_annotations", {{"imageId", f[3]}, {"annotations", {box_ann({1, 1, 5, 5})}}});
  // Gives the last frame a box, so that its refusal below is about having no later frames and not
  // about having nothing to track.
  h.ok("save_annotations", {{"imageId", f[4]}, {"annotations", {box_ann({1, 1, 5, 5}, "model")}}});
  EXPECT_EQ(h.error("track_frames", {{"imageId", f[2]}, {"count", 30}}), "这一帧还没有框，先标好要跟踪的目标");
  EXPECT_EQ(h.error("track_frames", {{"imageId", f[4]}, {"count", 30}}), "后面没有帧了（同一文件夹里按文件名排序）");
  EXPECT_TRUE(s.f.records().empty()) << "no worker was started";

  // Drops the events of the setup, so the list compared below holds just those of this run.
  h.events().clear();
  // Thirty frames are asked for, but f[3] has a manual box, so the run covers f[1] and f[2] and
  // reports hitKeyframe.
  auto r = h.ok("track_frames", {{"imageId", f[0]}, {"count", 30}});
  EXPECT_EQ(r.dump(), json({{"frames", 2}, {"objects", 2}, {"lost", 1}, {"hitKeyframe", true}, {"lastId", f[2]}}).dump());
  // Keypoints follow their box. It goes from [20,20,10,10] to [30,24,20,10], twice as wide and
  // equally high, so point (25,25) becomes x = 30 + 5*2 = 40, y = 24 + 5 = 29. The third value of
  // each point is kept.
  EXPECT_EQ(shapes(h, f[1]), json({"bbox track [50.0,10.0,5.0,10.0]",
                                   R"(keypoints track {"box":[30.0,24.0,20.0,10.0],"kpts":[40.0,29.0,2.0,34.0,31.0,1.0]})"}));
  // The box reaches from 60 to 70, so its width is cut to 4; the pose is missing because its box
  // was unusable.
  EXPECT_EQ(shapes(h, f[2]), json({"bbox track [60.0,10.0,4.0,10.0]"})) << "clamped to the 64 pixel wide frame";
  EXPECT_EQ(shapes(h, f[3]), json({"bbox manual [1,1,5,5]"}));

  std::vector<std::string> seen;
  for (auto& e : h.events()) seen.push_back(e["event"].get<std::string>() + " " + e["payload"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"track-log \"loading\"", R"(track-progress {"done":1,"total":2})",
                                            R"(track-progress {"done":2,"total":2})"}));
  auto recs = s.f.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["argv"][0], "track");
  auto job = json::parse(recs[0]["job_text"].get<std::string>());
  // The job lists the starting frame first and then the two to fill, as absolute paths; the
  // keyframe f[3] is not handed over.
  EXPECT_EQ(job["frames"], json({(s.project / "clip/f00.jpg").string(), (s.project / "clip/f01.jpg").string(),
                                 (s.project / "clip/f02.jpg").string()}));
  // Octal: readable and writable by the owner alone.
  EXPECT_EQ(recs[0]["job_file_mode"], 0600);
  EXPECT_FALSE(fs::exists(recs[0]["argv"][1].get<std::string>())) << "no job file is left behind";
}

}  // namespace frames_harness_test
