// Tracking and live validation through the program's commands with the real model worker
// (worker/ at the repository root) and Debian's Python, which has torch and OpenCV. The scripted
// fake under testing/ plays no part here.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "build_paths.hpp"
#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "proc_state.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "video_fixtures.hpp"

namespace real_worker_video_test {

using namespace tagloom;
using testkit::Harness;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A file of /proc, whose size reads as 0: read to its end.
std::string proc_text(const fs::path& p) {
  // Processes may exit while /proc is being walked, so a file that cannot be opened or read gives
  // an empty string, which matches nothing in live_workers.
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !read_to_end(fd.get(), text)) return "";
  return text;
}

// A harness whose interpreter is Debian's python3 with the repository's worker, and a project.
struct RealEnv {
  // Order matters: home is built from dir, and members are destroyed in reverse, so the harness
  // goes before the folder it works in.
  testkit::TempDir dir;
  fs::path home = dir / "home";
  std::unique_ptr<Harness> harness;
  fs::path folder;

  RealEnv() {
    const fs::path python = testkit::system_python_in(dir.path());
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{{"OMP_NUM_THREADS", "2"}});
    h().ok("save_settings", {{"settings", {{"python", python.string()}}}});
    folder = h().ok("create_project", {{"parent", dir.path().string()}, {"name", "p"}, {"task", "detect"}})["path"]
                 .get<std::string>();
  }
  Harness& h() { return *harness; }
  // Without a kind the whole payload is returned, as for "track-progress"; with one, only the
  // "data" part of the payloads of that kind.
  std::vector<json> events(const std::string& name, const std::string& kind = "") {
    std::vector<json> out;
    for (auto& e : h().events())
      if (e["event"] == name && (kind.empty() || e["payload"]["kind"] == kind))
        out.push_back(kind.empty() ? e["payload"] : e["payload"]["data"]);
    return out;
  }
  // Waits for the n-th "live" event of `kind`.
  bool wait_live(const std::string& kind, size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // One deadline covers the whole wait, not each event. Events collected earlier count too, so
    // the call returns at once when n are already there.
    auto deadline = Clock::now() + limit;
    while (events("live", kind).size() < n)
      if (!h().collect_one(deadline)) return false;
    return true;
  }
  // Live workers of this project's job file, from the process table.
  int live_workers() {
    int n = 0;
    // The job path lies under this test's own temporary folder, so workers started by other tests
    // on the machine are not counted.
    const std::string job = (folder / ".cache/live.json").string();
    for (auto& e : fs::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      // Only all-digit entries of /proc are processes; this also keeps std::stoi below from
      // throwing on other names.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = proc_text(e.path() / "cmdline");
      // The kernel separates the arguments in cmdline with NUL bytes; as spaces they let one
      // search span the module, its command and the job path.
      std::ranges::replace(cmd, '\0', ' ');
      if (cmd.find("tloom_worker live " + job) != std::string::npos && !testkit::process_ended(std::stoi(name))) ++n;
    }
    return n;
  }
};

// Frame i of a clip: grey noise that stays put, and a red square of side 30 that moves by
// (8, 3) pixels a frame; its box (x, y, w, h).
std::array<double, 4> square_at(int i) { return {10.0 + 8 * i, 20.0 + 3 * i, 30, 30}; }

// The square must stay inside the picture, as pixels are written without clipping. Its right edge
// is at 40 + 8i, which reaches the full width of 160 at frame 15, so n may be at most 16.
void write_frames(const fs::path& folder, int n) {
  constexpr uint32_t kW = 160, kH = 120;
  std::vector<uint8_t> ground(kW * kH * 3);
  // A fixed start value gives the same noise on every run.
  uint32_t state = 7;
  for (auto& v : ground) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so they are shifted out; the values run
    // from 60 to 179.
    v = uint8_t(60 + (state >> 8) % 120);
  }
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    auto px = ground;
    auto [x0, y0, w, h] = square_at(i);
    for (uint32_t y = uint32_t(y0); y < uint32_t(y0 + h); ++y)
      for (uint32_t x = uint32_t(x0); x < uint32_t(x0 + w); ++x) {
        uint8_t* p = px.data() + (y * kW + x) * 3;
        p[0] = 220, p[1] = 40, p[2] = 40;
      }
    char name[32];
    // Zero padding makes name order equal frame order up to 99, which the tracking test relies on
    // when it sorts by name.
    std::snprintf(name, sizeof name, "f%02d.jpg", i);
    testkit::write_file(folder / name, testkit::jpeg_bytes(px, kW, kH, 3, 95));
  }
}

// The label is null, so tests need not create one first. The default source is what makes a saved
// box count as hand-drawn.
json box_ann(std::array<double, 4> b, const std::string& source = "manual") {
  return json{{"labelId", nullptr}, {"type", "bbox"}, {"data", {b[0], b[1], b[2], b[3]}}, {"score", nullptr},
              {"source", source}};
}

// A best.pt of an untrained yolox_nano written by the worker's own checkpoint code: learning is
// not what the program's path is tested for.
void write_untrained_weights(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const std::string code =
      "import sys\n"
      "from tloom_worker import models\n"
      "from tloom_worker.models import checkpoint\n"
      "from tloom_worker.models.base import ModelSpec\n"
      "m = models.build('yolox_nano', ModelSpec(classes=['square', 'disc'], img_size=128), pretrained=False)\n"
      "checkpoint.save(sys.argv[1], m, epoch=1, metric=0.0)\n";
  // The path travels as sys.argv[1] rather than inside the code, so it needs no Python quoting.
  ProcessBuilder b(testkit::kSystemPython, {"-c", code, path.string()});
  b.set_env("PYTHONPATH", std::string(TAGLOOM_SOURCE_DIR) + "/worker");
  b.set_env("OMP_NUM_THREADS", "2");
  auto r = run_captured(b);
  // A script that exits cleanly without leaving the file fails too. The message is the script's
  // stderr if it ran, otherwise the reason it could not be started.
  if (!r || !r->status.success() || !fs::exists(path))
    throw std::runtime_error("cannot write the weights: " + (r ? r->err : r.error().cause));
}

}  // namespace

TEST(RealWorkerVideo, TrackingFollowsAShapeAndStopsBeforeAHandLabelledFrame) {
  RealEnv e;
  write_frames(e.folder / "clip", 10);
  auto added = e.h().ok("import_images", {{"paths", {(e.folder / "clip").string()}}, {"copy", false}});
  ASSERT_EQ(added["added"], 10) << added.dump();
  // The map sorts by file name, so f[i] below is the id of frame i whatever order the ids are
  // listed in.
  std::map<std::string, int64_t> by_name;
  for (auto& id : e.h().ok("list_image_ids", {{"status", nullptr}}))
    by_name[e.h().ok("load_annotations", {{"imageId", id}})["name"].get<std::string>()] = id.get<int64_t>();
  std::vector<int64_t> f;
  for (auto& [name, id] : by_name) f.push_back(id);
  ASSERT_EQ(f.size(), 10u);

  e.h().ok("save_annotations", {{"imageId", f[0]}, {"annotations", {box_ann(square_at(0))}}});
  // Frame 7 was labelled by hand: tracking ends before it and leaves it as it is.
  e.h().ok("save_annotations", {{"imageId", f[7]}, {"annotations", {box_ann({5, 5, 10, 10})}}});
  // More frames are asked for than the clip has left, so the hand-labelled frame 7 is what ends
  // the run: frames 1 to 6 are tracked and f[6] is the last.
  auto r = e.h().ok("track_frames", {{"imageId", f[0]}, {"count", 30}});
  EXPECT_EQ(r.dump(), json({{"frames", 6}, {"objects", 1}, {"lost", 0}, {"hitKeyframe", true}, {"lastId", f[6]}}).dump());
  for (int i = 1; i <= 6; ++i) {
    auto anns = e.h().ok("load_annotations", {{"imageId", f[i]}})["annotations"];
    ASSERT_EQ(anns.size(), 1u) << i;
    EXPECT_EQ(anns[0]["source"], "track");
    auto want = square_at(i);
    // The square moves 8 pixels sideways per frame, so a box lagging by even one frame misses the
    // 2 pixel tolerance. At frame 6 the box wanted is (58, 38, 30, 30).
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(anns[0]["data"][k].get<double>(), want[k], 2.0) << "frame " << i << " " << k;
  }
  auto kept = e.h().ok("load_annotations", {{"imageId", f[7]}})["annotations"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["source"], "manual");
  EXPECT_EQ(kept[0]["data"], json({5, 5, 10, 10}));
  // Tracking does not resume behind the hand-labelled frame.
  EXPECT_TRUE(e.h().ok("load_annotations", {{"imageId", f[8]}})["annotations"].empty());
  // The total is the 6 frames really tracked, not the 30 asked for.
  EXPECT_EQ(e.events("track-progress").back(), json({{"done", 6}, {"total", 6}}));
}

TEST(RealWorkerVideo, LiveValidationOnAClipSendsFramesTakesASnapshotAndStops) {
  RealEnv e;
  write_untrained_weights(e.folder / "runs/r1/best.pt");
  int64_t run = 0;
  {
    // The row stands in for a training run; its dir 'r1' matches the folder under runs/ that holds
    // the weights written above.
    auto d = support::Db::open(e.folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(d.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                          "VALUES ('r1', 'yolo', 'detect', 'done', '{\"model\":\"yolox_nano\"}', 1)"));
    run = d.last_insert_rowid();
  }
  auto clip = testkit::make_clip(e.dir / "clip.mp4", 30, 25, "320x240");
  e.h().ok("live_start", {{"runId", run}, {"source", clip.string()}, {"conf", 0.4}});
  // The failure text is cut because each frame event carries a whole picture in base64.
  ASSERT_TRUE(e.wait_live("frame", 3)) << json(e.events("live")).dump().substr(0, 4000);
  auto open = e.events("live", "open");
  ASSERT_EQ(open.size(), 1u);
  // The class names come from the checkpoint, as the project has no labels, and the size is the
  // clip's own.
  EXPECT_EQ(open[0], json({{"type", "open"}, {"classes", {"square", "disc"}}, {"width", 320}, {"height", 240},
                           {"device", "cpu"}}));
  auto frame = e.events("live", "frame").back();
  // A JPEG starts with the bytes FF D8 FF, which base64 turns into "/9j/".
  EXPECT_TRUE(frame["jpg"].get<std::string>().starts_with("/9j/")) << "a base64 JPEG";
  EXPECT_EQ(frame["w"], 320);
  EXPECT_EQ(frame["h"], 240);
  EXPECT_TRUE(frame["boxes"].is_array());
  EXPECT_GT(frame["ms"].get<double>(), 0.0);

  e.h().ok("live_conf", {{"conf", 0.9}});
  e.h().ok("live_snapshot");
  ASSERT_TRUE(e.wait_live("snapshot"));
  EXPECT_EQ(e.events("live", "snapshot")[0], json({{"added", 1}, {"duplicated", 0}}));
  EXPECT_EQ(e.h().ok("list_image_ids", {{"status", nullptr}}).size(), 1u) << "the snapshot is in the project";
  // Either no folder or an empty one passes; is_empty throws on a missing path, so exists is asked
  // first.
  EXPECT_FALSE(fs::exists(e.folder / ".cache/snapshots") && !fs::is_empty(e.folder / ".cache/snapshots"))
      << "the snapshot file is gone once imported";

  // Finding one worker here proves that the search works, so that the zero after the stop means
  // something.
  EXPECT_EQ(e.live_workers(), 1);
  auto before = Clock::now();
  e.h().ok("live_stop");
  // The wait allows more than the two seconds checked next, so a slow stop is reported as slow
  // rather than as missing.
  ASSERT_TRUE(e.wait_live("stopped", 1, std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  // There is no polling here: the worker must already be gone when "stopped" arrives.
  EXPECT_EQ(e.live_workers(), 0);
  EXPECT_TRUE(e.events("live", "error").empty()) << json(e.events("live", "error")).dump();
  // A stop on request must not also be reported as the clip running out.
  EXPECT_TRUE(e.events("live", "ended").empty());
}

}  // namespace real_worker_video_test
