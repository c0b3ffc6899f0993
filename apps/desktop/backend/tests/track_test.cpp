/*
 * Checks object tracking from the job handed to the worker to the annotations left in the project.
 * Most tests build a Tracking, label a start frame, script the worker's answers and call run();
 * they then compare the result, the recorded jobs, the stored shapes and the emitted events.
 * Labels and script must be in place before run(), which does the whole job in one call. The
 * message reader, the box and path helpers and the keypoint arithmetic are also tested directly,
 * without a worker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_runtime.hpp"
#include "frame_fixture.hpp"
#include "video/track.hpp"

namespace track_test {

using namespace tagloom;
using namespace tagloom::video;
using testkit::ann;
using testkit::FrameProject;
namespace fs = std::filesystem;

namespace {
json box(double x, double y, double w, double h) { return json::array({x, y, w, h}); }
// k is a flat list of x, y and flag for each point. A point with flag 0 is not placed, and its
// coordinates are expected to stay as they are when the box moves. An empty list still makes a
// valid pose, which some tests use as the smallest possible keyframe.
json pose(json b, std::vector<double> k) { return json{{"box", std::move(b)}, {"kpts", std::move(k)}}; }

// Events as they were emitted, in order. The callback in Tracking appends under mu, and of()
// copies under it, so a test holds its own list and does not read one that is still growing.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> list;
  std::vector<json> of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (auto& [e, p] : list)
      if (e == name) out.push_back(p);
    return out;
  }
};

// A project of frames and a fake worker environment.
struct Tracking {
  // Members are built from top to bottom and destroyed in reverse. app stands below events because
  // its callback writes there, so events must exist before app and outlive it.
  testkit::FakeRuntime f;
  FrameProject fp;
  Events events;
  lib::HeadlessApp app{[this](std::string_view e, const json& p) {
    std::lock_guard lock(events.mu);
    events.list.emplace_back(std::string(e), p);
  }};
  Tracking() { f.install_python(); }

  // count is the number of frames wanted after the start frame id, which is not itself counted.
  Result<TrackResult> run(int64_t id, uint64_t count) { return run_tracking(*fp.project, f.rt, app, id, count); }
  // The worker's lines for the "track" job, in order.
  void script(const std::vector<json>& lines, int exit = 0) {
    // An exit step is added only for a non-zero code. A test that calls neither script() nor
    // script_text() gets the fake's default worker, whose answers leave the boxes where they
    // started.
    json steps = json::array();
    for (auto& l : lines) steps.push_back(json{{"json", l}});
    if (exit) steps.push_back(json{{"exit", exit}});
    f.scenario({{"track", steps}});
  }
  // The worker's lines as text, for numbers and breakage that a JSON value cannot carry.
  void script_text(const std::vector<std::string>& lines) {
    json steps = json::array();
    for (auto& l : lines) steps.push_back(json{{"out", l}});
    f.scenario({{"track", steps}});
  }
  // Keeps only the runs whose first argument is "track", as the fake's records may hold other
  // calls. An empty list therefore shows that no tracking worker was started.
  std::vector<json> jobs() {
    std::vector<json> out;
    for (auto& r : f.records())
      if (r["argv"][0] == "track") out.push_back(r);
    return out;
  }
};

json frame_msg(json boxes) { return json{{"type", "frame"}, {"boxes", std::move(boxes)}}; }
// Success gives an empty text, so comparing it with an expected error also fails when the run
// wrongly succeeds.
std::string text_of(const Result<TrackResult>& r) { return r ? "" : r.error().cause; }
}  // namespace

// JSON has no NaN or infinity, so each such number becomes null on its own while the rest of the
// box stays. Whole numbers keep a decimal point: 1 is written as 1.0.
TEST(Tracking, BoxesToJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(boxes_to_json({}).dump(), "[]");
  EXPECT_EQ(boxes_to_json({{1, 2.5, 3, 4}, {nan, -inf, inf, 0}}).dump(), "[[1.0,2.5,3.0,4.0],[null,null,null,0.0]]");
}

// Every "frame" message must add one entry to results, even when its boxes are unusable, because
// an answer is matched to its frame by position. One malformed box empties the whole entry,
// whereas null or a non-finite number costs just that object. "lost" counts only as a non-negative
// integer: 2 is taken, but 2.0, -1 and "3" give 0. A log message without a text is still passed
// on, as "".
TEST(Tracking, WorkerMessages) {
  struct Case {
    std::string name;
    std::vector<json> msgs;
    std::vector<std::vector<std::optional<Box>>> results;
    uint64_t lost;
    std::vector<json> logs;
  };
  const double big = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {"boxes and nulls", {frame_msg(json::parse("[[1,2,3,4],null,[0.5,1,2,3]]"))},
       {{Box{1, 2, 3, 4}, std::nullopt, Box{0.5, 1, 2, 3}}}, 0, {}},
      {"a bad entry empties the frame", {frame_msg(json::parse("[[1,2,3,4],[1,2,3]]"))}, {{}}, 0, {}},
      {"no boxes, or not a list", {frame_msg(nullptr), json{{"type", "frame"}}, frame_msg("x"), frame_msg(json::parse("[[1,2,3,\"4\"]]"))},
       {{}, {}, {}, {}}, 0, {}},
      // A number a double cannot hold is a lost object, not a box.
      {"non-finite number", {frame_msg(json::array({json::array({1.0, 2.0, big, 4.0}), json::array({1, 2, 3, 4})}))},
       {{std::nullopt, Box{1, 2, 3, 4}}}, 0, {}},
      {"lost", {json{{"type", "done"}, {"lost", 2}}}, {}, 2, {}},
      {"lost as a float", {json{{"type", "done"}, {"lost", 2.0}}}, {}, 0, {}},
      {"lost negative", {json{{"type", "done"}, {"lost", -1}}}, {}, 0, {}},
      {"lost missing", {json{{"type", "done"}}}, {}, 0, {}},
      {"the last done wins", {json{{"type", "done"}, {"lost", 3}}, json{{"type", "done"}, {"lost", 1}}}, {}, 1, {}},
      {"a later bad done resets", {json{{"type", "done"}, {"lost", 3}}, json{{"type", "done"}, {"lost", "3"}}}, {}, 0, {}},
      {"logs", {json{{"type", "log"}, {"msg", "加载模型"}}, json{{"type", "log"}, {"msg", 5}}, json{{"type", "log"}}}, {}, 0,
       {"加载模型", "", ""}},
      {"ignored", {json{{"type", "error"}, {"msg", "x"}}, json{{"type", 3}}, json::array({"frame"}), json{{"type", "progress"}}},
       {}, 0, {}},
  };
  for (auto& c : cases) {
    Events ev;
    lib::HeadlessApp app([&](std::string_view e, const json& p) { ev.list.emplace_back(std::string(e), p); });
    lib::ProgressEmitter progress(app, "track-progress");
    TrackCollector col(app, progress, 10);
    for (auto& m : c.msgs) on_track_message(col, m);
    EXPECT_EQ(col.results, c.results) << c.name;
    EXPECT_EQ(col.lost, c.lost) << c.name;
    EXPECT_EQ(ev.of("track-log"), c.logs) << c.name;
  }
}

TEST(Tracking, KeypointsMoveWithTheirBox) {
  // A placed point keeps its relative position in the box. The box goes from x 10, width 20 to x
  // 30, width 40, so x = 15 becomes 30 + (15 - 10) * 40 / 20 = 40, and x = 20 becomes 50. Height
  // and top are unchanged, so y stays. The middle point has flag 0 and keeps 15, 20.
  TrackBox start{1, "keypoints", {15, 20, 2, 15, 20, 0, 20, 30, 1}, {10, 10, 20, 20}};
  auto moved = move_with_box(start, {30, 10, 40, 20});
  EXPECT_EQ(moved.keypoints, (std::vector<double>{40, 20, 2, 15, 20, 0, 50, 30, 1}));
  EXPECT_EQ(moved.box, (Box{30, 10, 40, 20}));
  // A start box thinner than a pixel scales as if it were one pixel wide.
  TrackBox thin{1, "keypoints", {11.25, 10, 2}, {10, 0, 0.5, 20}};
  // The offset 1.25 times 2 / 1 gives 22.5, expected as the whole pixel 23. Dividing by the real
  // width of 0.5 would give 25.
  EXPECT_EQ(move_with_box(thin, {20, 0, 2, 20}).keypoints, (std::vector<double>{23, 10, 2}));
}

// A relative path is joined to the project folder and an absolute one is kept. A backslash is an
// ordinary character in a name here, not a separator. The byte 0xff is not valid UTF-8, which JSON
// text must be, so it is replaced by U+FFFD.
TEST(Tracking, FramePaths) {
  json list = json::array();
  push_frame_path(list, "/p/proj", "clip/a.jpg");
  push_frame_path(list, "/p/proj", "/data/clip/b.jpg");
  push_frame_path(list, "/p/proj", "clip\\c.jpg");
  push_frame_path(list, "/p/proj", "clip/\xff.jpg");
  EXPECT_EQ(list, json({"/p/proj/clip/a.jpg", "/data/clip/b.jpg", "/p/proj/clip\\c.jpg", "/p/proj/clip/\uFFFD.jpg"}));
}

TEST(Tracking, JobFileAndDefaultWorker) {
  Tracking t;
  auto f = t.fp.frames(4);
  // Only the box and the pose are objects to track, so the job has two boxes and the polygon is
  // left out. The box counts although its source is "model": on the start frame the source does
  // not matter, while on later frames it decides what is a keyframe.
  t.fp.label(f[0], {ann("polygon", json::array({0, 0, 5, 0, 5, 5})),
                    ann("bbox", box(10, 10, 20, 20), "model", 2),
                    ann("keypoints", pose(box(10, 10, 20, 20), {15, 20, 2, 90, 90, 0}))});
  t.fp.label(f[2], {ann("polygon", json::array({1, 1, 5, 1, 5, 5})), ann("bbox", box(1, 1, 2, 2), "model")});
  auto r = t.run(f[0], 30);
  ASSERT_TRUE(r) << text_of(r);
  // 30 frames were asked for, but the folder has only three after the start frame.
  EXPECT_EQ(track_result_json(*r).dump(),
            json({{"frames", 3}, {"objects", 2}, {"lost", 0}, {"hitKeyframe", false}, {"lastId", f[3]}}).dump());

  auto jobs = t.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  fs::path job = jobs[0]["argv"][1].get<std::string>();
  std::string folder = t.fp.project->folder.string();
  // Compared as text, so key order and number format are pinned too: "boxes" before "frames", and
  // 10.0 rather than 10. The start frame heads the list, since the boxes belong to it.
  EXPECT_EQ(jobs[0]["job_text"], R"({"boxes":[[10.0,10.0,20.0,20.0],[10.0,10.0,20.0,20.0]],"frames":[")" + folder +
                                     "/clip/f000.jpg\",\"" + folder + "/clip/f001.jpg\",\"" + folder +
                                     "/clip/f002.jpg\",\"" + folder + "/clip/f003.jpg\"]}");
  // These modes were recorded during the run, when the file still existed; the checks below find
  // both file and folder gone.
  EXPECT_EQ(jobs[0]["job_file_mode"], 0600);
  EXPECT_EQ(jobs[0]["job_dir_mode"], 0700);
  EXPECT_EQ(jobs[0]["stdin_is_devnull"], true);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(job.parent_path())) << "the private folder goes too";
  EXPECT_TRUE(job.parent_path().filename().string().starts_with("tagloom-track-"));

  // The frame with a polygon and a model box is no keyframe: it is tracked, its polygon stays.
  EXPECT_EQ(t.fp.shapes(f[2]),
            (std::vector<std::string>{"polygon manual [1,1,5,1,5,5]", "bbox track [10.0,10.0,20.0,20.0]",
                                      R"(keypoints track {"box":[10.0,10.0,20.0,20.0],"kpts":[15.0,20.0,2.0,90.0,90.0,0.0]})"}));
  // Frame 1 had no shapes, so its first annotation is the tracked box, which takes class 2 from
  // the start frame. It carries no score, although it came from a program.
  EXPECT_EQ(t.fp.read(f[1]).annotations[0].label_id, 2);
  EXPECT_EQ(t.fp.read(f[1]).status, "labeled");
  EXPECT_EQ(t.fp.read(f[1]).annotations[0].score, std::nullopt);
}

TEST(Tracking, FramesSentToTheWorker) {
  struct Case {
    std::string name;
    size_t frames;
    uint64_t count;
    std::optional<size_t> keyframe;
    size_t sent;  // frames tracked, the start frame not counted
    bool hit;
  };
  // The window is fixed before the worker starts. With a keyframe at index 3 and count 10, frames
  // 1 and 2 are sent and hit is true; with count 2 the same two are sent, but the search ends
  // before index 3, so hit stays false. The 503 frame case leaves 502 after the start, so 500
  // comes from the limit and not from the end of the folder.
  std::vector<Case> cases = {
      {"count 0 tracks one frame", 5, 0, std::nullopt, 1, false},
      {"count above the limit", 503, 1000, std::nullopt, 500, false},
      {"the end of the folder", 4, 30, std::nullopt, 3, false},
      {"stops before a keyframe", 8, 10, 3, 2, true},
      {"a keyframe past the count is not looked at", 8, 2, 3, 2, false},
  };
  for (auto& c : cases) {
    Tracking t;
    auto f = t.fp.frames(c.frames);
    // A frame of another folder must not join the sequence: in the "end of the folder" case it
    // would make four frames sent instead of three.
    t.fp.add("other/f001.jpg");
    t.fp.label(f[0], {ann("bbox", box(10, 10, 20, 20))});
    if (c.keyframe) t.fp.label(f[*c.keyframe], {ann("keypoints", pose(box(1, 1, 5, 5), {}))});
    auto r = t.run(f[0], c.count);
    ASSERT_TRUE(r) << c.name << ": " << text_of(r);
    auto jobs = t.jobs();
    ASSERT_EQ(jobs.size(), 1u) << c.name;
    auto job = json::parse(jobs[0]["job_text"].get<std::string>());
    EXPECT_EQ(job["frames"].size(), c.sent + 1) << c.name;
    EXPECT_EQ(r->frames, c.sent) << c.name;
    EXPECT_EQ(r->last_id, f[c.sent]) << c.name;
    EXPECT_EQ(r->hit_keyframe, c.hit) << c.name;
    if (c.keyframe) {
      EXPECT_EQ(t.fp.shapes(f[*c.keyframe]).size(), 1u) << c.name << ": the keyframe is untouched";
    }
  }
}

TEST(Tracking, RefusedBeforeAnyWorkerStarts) {
  struct Case {
    std::string name;
    // Labels the frames as the case needs and returns the id to start from.
    std::function<int64_t(FrameProject&, const std::vector<int64_t>&)> setup;
    std::string error;
  };
  // The order of the checks matters where two reasons apply. The last frame with only a polygon
  // has neither a box nor a following frame, and the missing box is what must be reported. In the
  // first case the start frame is usable, but a hand-made pose on the very next frame leaves
  // nothing to track.
  std::vector<Case> cases = {
      {"next frame labelled by hand",
       [](FrameProject& fp, auto& f) {
         fp.label(f[0], {ann("bbox", box(1, 1, 5, 5), "model")});
         fp.label(f[1], {ann("keypoints", pose(box(1, 1, 5, 5), {}))});
         return f[0];
       },
       "下一帧已经手动标过了"},
      {"last frame of its folder",
       [](FrameProject& fp, auto& f) {
         fp.label(f[2], {ann("bbox", box(1, 1, 5, 5))});
         return f[2];
       },
       "后面没有帧了（同一文件夹里按文件名排序）"},
      {"polygons and tags only",
       [](FrameProject& fp, auto& f) {
         fp.label(f[0], {ann("polygon", json::array({0, 0, 5, 0, 5, 5})), ann("tag", json::array())});
         return f[0];
       },
       "这一帧还没有框，先标好要跟踪的目标"},
      {"no boxes on the last frame either",
       [](FrameProject& fp, auto& f) {
         fp.label(f[2], {ann("polygon", json::array({0, 0, 5, 0, 5, 5}))});
         return f[2];
       },
       "这一帧还没有框，先标好要跟踪的目标"},
      {"no such image", [](FrameProject&, auto&) { return int64_t{77}; }, "图片不存在：77"},
  };
  for (auto& c : cases) {
    Tracking t;
    auto f = t.fp.frames(3);
    EXPECT_EQ(text_of(t.run(c.setup(t.fp, f), 5)), c.error) << c.name;
    EXPECT_TRUE(t.jobs().empty()) << c.name << ": no worker";
  }
}

// Frames are written in order until one has no usable box for any object; that frame and all after
// it stay as they were, even if later answers hold boxes. One object missing does not stop the
// writing: [11, null] is written with a single box. Entries beyond the number of start objects are
// ignored, and absent ones count as missing.
TEST(Tracking, WriteLoopFollowsTheWorkersAnswers) {
  struct Case {
    std::string name;
    std::vector<json> lines;
    uint64_t frames;
    std::optional<size_t> last;  // index of the last frame written
    // Taken from the worker's "done" message alone. Objects that vanish from the answers do not
    // raise it, which is why most cases expect 0.
    uint64_t lost;
    std::vector<size_t> untouched;  // frames that keep the "model" box they had
  };
  auto b = [](double x) { return json::array({x, 10, 20, 20}); };
  std::vector<Case> cases = {
      {"second frame loses every object", {frame_msg({b(11), b(50)}), frame_msg({nullptr, nullptr}), frame_msg({b(13), b(50)})},
       1, 1, 0, {2, 3, 4, 5}},
      {"first frame unusable", {frame_msg(json::parse("[[1,2,3]]")), frame_msg({b(12), b(50)})}, 0, std::nullopt, 0,
       {1, 2, 3, 4, 5}},
      {"three answers for five frames", {frame_msg({b(11), nullptr}), frame_msg({b(12), b(50)}), frame_msg({b(13), b(50)}),
                                          json{{"type", "done"}, {"lost", 2}}},
       3, 3, 2, {4, 5}},
      {"a box clamped away counts as lost", {frame_msg({b(11), b(50)}), frame_msg({b(500), b(-200)})}, 1, 1, 0, {2, 3, 4, 5}},
      {"more entries than objects", {frame_msg({b(11), b(50), b(70)})}, 1, 1, 0, {2, 3, 4, 5}},
      {"fewer entries than objects", {frame_msg({b(11)}), frame_msg(json::array())}, 1, 1, 0, {2, 3, 4, 5}},
      {"no done", {frame_msg({b(11), b(50)})}, 1, 1, 0, {2, 3, 4, 5}},
  };
  for (auto& c : cases) {
    Tracking t;
    auto f = t.fp.frames(6);
    t.fp.label(f[0], {ann("bbox", box(10, 10, 20, 20)), ann("bbox", box(50, 10, 20, 20), "manual", 2)});
    // A "model" box does not make a keyframe, so all five frames are within reach, and the old box
    // still being there proves that a frame was not written.
    for (size_t i = 1; i < 6; ++i) t.fp.label(f[i], {ann("bbox", box(1, 1, 2, 2), "model")});
    t.script(c.lines);
    auto r = t.run(f[0], 5);
    ASSERT_TRUE(r) << c.name << ": " << text_of(r);
    EXPECT_EQ(r->frames, c.frames) << c.name;
    // A run that writes nothing is still a success, with zero frames and no last id.
    EXPECT_EQ(r->last_id, c.last ? std::optional<int64_t>(f[*c.last]) : std::nullopt) << c.name;
    EXPECT_EQ(r->lost, c.lost) << c.name;
    EXPECT_EQ(r->objects, 2u) << c.name;
    for (size_t i : c.untouched)
      EXPECT_EQ(t.fp.shapes(f[i]), (std::vector<std::string>{"bbox model [1.0,1.0,2.0,2.0]"})) << c.name << " frame " << i;
  }
}

TEST(Tracking, WorkerLinesKeepTheirFrames) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    uint64_t frames;
    std::vector<std::vector<std::string>> shapes;  // frames 1 to 5 afterwards
    std::vector<uint64_t> progress;
  };
  // Takes the numbers as text so that 1e400 or a number of 401 digits reaches the reader
  // unchanged; a double would already have turned it into infinity.
  auto frame = [](std::string a, std::string b) {
    return R"({"type":"frame","boxes":[[)" + a + R"(,10,20,20],[)" + b + R"(,10,20,20]]})";
  };
  const std::vector<std::string> old{"bbox model [1.0,1.0,2.0,2.0]"};
  // The shapes expected after frame(x, x + 40), such as frame("11", "51") for both(11).
  auto both = [](int x) {
    return std::vector<std::string>{"bbox track [" + std::to_string(x) + ".0,10.0,20.0,20.0]",
                                    "bbox track [" + std::to_string(x + 40) + ".0,10.0,20.0,20.0]"};
  };
  std::vector<Case> cases = {
      // A number no double holds loses that object in that frame only; the frames after keep their answers.
      {"an overflowing number",
       {frame("11", "51"), frame("1e400", "52"), frame("13", "1" + std::string(400, '0')), frame("-1e400", "54"),
        R"({"type":"done","lost":1})"},
       4,
       {both(11), {"bbox track [52.0,10.0,20.0,20.0]"}, {"bbox track [13.0,10.0,20.0,20.0]"},
        {"bbox track [54.0,10.0,20.0,20.0]"}, old},
       {1, 2, 3, 4}},
      // Past a line that cannot be read it is unknown which frame an answer is for: nothing more is written.
      {"a cut line", {frame("11", "51"), R"({"type":"frame","boxes":[[12,10,20,20])", frame("13", "53"), frame("14", "54")},
       1, {both(11), old, old, old, old}, {1, 2, 3}},
      {"a stray text line", {frame("11", "51"), frame("12", "52"), "loading weights", frame("13", "53")}, 2,
       {both(11), both(12), old, old, old}, {1, 2, 3}},
      {"a blank line is no answer", {frame("11", "51"), "", frame("12", "52")}, 2,
       {both(11), both(12), old, old, old}, {1, 2}},
  };
  for (auto& c : cases) {
    Tracking t;
    auto f = t.fp.frames(6);
    t.fp.label(f[0], {ann("bbox", box(10, 10, 20, 20)), ann("bbox", box(50, 10, 20, 20))});
    for (size_t i = 1; i < 6; ++i) t.fp.label(f[i], {ann("bbox", box(1, 1, 2, 2), "model")});
    t.script_text(c.lines);
    auto r = t.run(f[0], 5);
    ASSERT_TRUE(r) << c.name << ": " << text_of(r);
    EXPECT_EQ(r->frames, c.frames) << c.name;
    EXPECT_EQ(r->last_id, f[c.frames]) << c.name;
    for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(t.fp.shapes(f[i]), c.shapes[i - 1]) << c.name << " frame " << i;
    // Progress follows the frame messages that could be read, not the frames written. After the
    // cut line two more answers arrive, so it goes 1, 2, 3 although only one frame is written. A
    // blank line moves neither.
    std::vector<uint64_t> done;
    for (auto& p : t.events.of("track-progress")) done.push_back(p["done"].get<uint64_t>());
    EXPECT_EQ(done, c.progress) << c.name;
  }
}

TEST(Tracking, WrittenBoxesAreClampedAndKeepTheirClass) {
  Tracking t;
  // The second frame is smaller than the others, so its boxes must be cut to its own size and not
  // to that of the start frame.
  auto f0 = t.fp.add("v/a.jpg"), f1 = t.fp.add("v/b.jpg", 50, 40), f2 = t.fp.add("v/c.jpg"), f3 = t.fp.add("v/d.jpg");
  t.fp.label(f0, {ann("keypoints", pose(box(10, 10, 20, 20), {15, 20, 2, 15, 20, 0, 28, 28, 1}), "manual", 2),
                  ann("bbox", box(60, 60, 10, 10))});
  // A hand-made box makes this the keyframe, so only the two frames before it are sent despite the
  // count of 10.
  t.fp.label(f3, {ann("bbox", box(1, 1, 5, 5))});
  // Points move with the worker's full box, and cutting comes afterwards. The pose box is 40 wide,
  // which takes x = 15 to 40; had it first been cut to 20 wide, the point would land on 35. The
  // null in the second answer drops the pose from that frame only, so the other box is still
  // written.
  t.script({frame_msg({json::array({30, 10, 40, 20}), json::array({45.04, 30, 10, 10})}),
            frame_msg({nullptr, json::array({60, 60, 10, 10})})});
  auto r = t.run(f0, 10);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_TRUE(r->hit_keyframe) << "stays true though the writes ended at the last collected frame";
  EXPECT_EQ(r->frames, 2u);
  EXPECT_EQ(r->last_id, f2);
  // In the 50 x 40 frame: the pose is cut at x = 50, its point (15, 20) moved to (40, 20); the point at
  // (28, 28) moves to (66, 28), outside, and is unplaced; the box is cut to 4.96 wide, kept as 5.0.
  EXPECT_EQ(t.fp.shapes(f1), (std::vector<std::string>{
                                 R"(keypoints track {"box":[30.0,10.0,20.0,20.0],"kpts":[40.0,20.0,2.0,15.0,20.0,0.0,0.0,0.0,0.0]})",
                                 "bbox track [45.0,30.0,5.0,10.0]"}));
  EXPECT_EQ(t.fp.read(f1).annotations[0].label_id, 2);
  EXPECT_EQ(t.fp.shapes(f2), (std::vector<std::string>{"bbox track [60.0,60.0,10.0,10.0]"}));
}

TEST(Tracking, WorkerFailuresWriteNothing) {
  struct Case {
    std::string name;
    json steps;
    std::string error;
  };
  // Both workers give a usable first answer before they fail, and the frame it was for must stay
  // empty: answers are kept back until the worker has ended well. An "error" message is enough to
  // fail the run, with no exit code scripted. For a non-zero exit the error text carries the "err"
  // lines, joined by a line break.
  std::vector<Case> cases = {
      {"error message", json::parse(R"([{"json":{"type":"frame","boxes":[[1,1,5,5]]}},{"json":{"type":"error","msg":"x"}}])"), "x"},
      {"non-zero exit",
       json::parse(R"([{"json":{"type":"frame","boxes":[[1,1,5,5]]}},{"err":"Traceback"},{"err":"boom"},{"exit":3}])"),
       "worker 异常退出：Traceback\nboom"},
  };
  for (auto& c : cases) {
    Tracking t;
    auto f = t.fp.frames(3);
    t.fp.label(f[0], {ann("bbox", box(10, 10, 20, 20))});
    t.f.scenario({{"track", c.steps}});
    EXPECT_EQ(text_of(t.run(f[0], 5)), c.error) << c.name;
    EXPECT_TRUE(t.fp.shapes(f[1]).empty()) << c.name;
    auto jobs = t.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The job file is removed after a failed run as well.
    EXPECT_FALSE(fs::exists(jobs[0]["argv"][1].get<std::string>())) << c.name;
  }
}

TEST(Tracking, ProgressEvents) {
  struct Case {
    size_t frames;
    std::vector<uint64_t> done;
  };
  // A run of 30 frames reports each one. A run of 250 reports every second one, 2, 4 and so on to
  // 250, which makes 125 events and still ends on the full count.
  std::vector<uint64_t> every, even;
  for (uint64_t i = 1; i <= 30; ++i) every.push_back(i);
  for (uint64_t i = 2; i <= 250; i += 2) even.push_back(i);
  for (auto& c : std::vector<Case>{{30, every}, {250, even}}) {
    Tracking t;
    // One more than is tracked, because the start frame takes a place in the folder.
    auto f = t.fp.frames(c.frames + 1);
    t.fp.label(f[0], {ann("bbox", box(10, 10, 20, 20))});
    auto r = t.run(f[0], c.frames);
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->frames, c.frames);
    std::vector<uint64_t> done;
    for (auto& p : t.events.of("track-progress")) {
      EXPECT_EQ(p["total"], c.frames);
      done.push_back(p["done"].get<uint64_t>());
    }
    EXPECT_EQ(done, c.done) << c.frames;
  }
}

}  // namespace track_test
