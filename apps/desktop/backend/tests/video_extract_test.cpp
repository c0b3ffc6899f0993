/*
 * Covers turning video files into project images, first by calling video::extract_video_frames
 * with a scripted ffmpeg, then through the program's commands. ExtractFixture installs the script,
 * whose rules say which frames it writes, what it prints and how it ends, and offers counts of
 * rows, image folders and recorded command lines. Events gathers the "video-progress" payloads,
 * which drive the waits as well as the checks. The tests that stop, fail or kill a run then look
 * at the images folder, the images table and .cache/frames-running to see that nothing half done
 * stays.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "harness_client.hpp"
#include "proc_state.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "i18n/translate.hpp"
#include "video/extract.hpp"
#include "video_fixtures.hpp"

namespace video_extract_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

struct Events {
  std::mutex mu;
  std::vector<json> progress;
  lib::HeadlessApp app{[this](std::string_view name, const json& p) {
    std::lock_guard lock(mu);
    if (name == "video-progress") progress.push_back(p);
  }};
  // Gives back copies made under the lock, because the stop test polls this while the extraction
  // still reports from another thread. Tests that clear progress directly do so between runs.
  std::vector<json> of_stage(const std::string& stage) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (auto& p : progress)
      if (p["stage"] == stage) out.push_back(p);
    return out;
  }
};

// Members are built in this order: project and videos need the folder of fr. The one extractor
// serves each run of a fixture, and it is the handle through which stop_extract reaches a run in
// progress.
struct ExtractFixture {
  FakeRuntime fr;
  std::shared_ptr<state::Project> project = images::create_project_dir(fr.dir(), "proj", "detect").value();
  Events ev;
  video::Extractor extractor;
  fs::path ff;
  fs::path videos = fr.dir() / "videos";

  // Call this before run() and before extraction_calls(), which reads the calls recorded for ff. A
  // second call in the same test gives the script new rules in the same place.
  void fake(const json& rules) {
    ff = fr.install_tool("ffmpeg", {{"rules", rules}}, fr.dir() / "ff");
    set_ffmpeg_setting(fr.rt, ff.string());
  }
  // The content does not matter, since the scripted ffmpeg answers by the words of its command
  // line; the file only has to exist under a video's name.
  fs::path video(const std::string& name) {
    write_text(videos / name, "not really a video");
    return videos / name;
  }
  Result<video::ExtractResult> run(const std::vector<fs::path>& paths, double every = 1, uint64_t max = 0) {
    return video::extract_video_frames(ev.app, project, fr.rt, extractor, paths, every, max);
  }
  int64_t rows() {
    auto l = project->lock();
    return l.db.query_value<int64_t>("SELECT COUNT(*) FROM images").value();
  }
  std::vector<std::string> image_entries() {
    std::vector<std::string> out;
    std::error_code ec;
    // Directory order is unspecified, so the names are sorted below before tests compare two
    // listings. A missing images folder gives an empty list.
    for (auto& e : fs::directory_iterator(project->folder / "images", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<json> extraction_calls() {
    std::vector<json> out;
    // ffmpeg is also called to read a video's duration and rate. The calls that extract frames are
    // told apart by their first word.
    for (auto& c : FakeRuntime::calls(ff))
      if (c.size() > 1 && c[0] == "-nostdin") out.push_back(c);
    return out;
  }
};

}  // namespace

TEST(VideoExtract, CollectsVideosInPathOrder) {
  TempDir d;
  for (const char* n : {"a.mp4", "B.mp4", "c.MOV", "d.ts", "sub/e.webm", "sub/f.m4v", "a.mp4.part", ".mp4", "g.jpg",
                        "h.txt", "sub/deeper/i.MKV"})
    write_text(d / n, "x");
  // The paths overlap: d contains sub and a.mp4, which are also given on their own, yet each video
  // comes back once. The missing file and the text file are passed over without an error. Names
  // compare by byte, so "B.mp4" comes before "a.mp4", and "sub/deeper" before "sub/e.webm".
  auto got = video::collect_video_files({d / "sub", d.path(), d / "a.mp4", d / "missing.mp4", d / "h.txt"});
  std::vector<fs::path> want = {d / "B.mp4", d / "a.mp4", d / "c.MOV", d / "d.ts", d / "sub/deeper/i.MKV",
                                d / "sub/e.webm", d / "sub/f.m4v"};
  EXPECT_EQ(got, want);
  for (const char* n : {"x.flv", "x.wmv", "x.avi", "x.Mp4"}) EXPECT_TRUE(video::is_video_file(n)) << n;
  // A bare ".mp4" is a hidden file with no extension, and an extension that is not valid UTF-8
  // must simply give false.
  for (const char* n : {"x.mp4.part", ".mp4", "..", "x", "x.\xff"}) EXPECT_FALSE(video::is_video_file(n)) << n;
}

TEST(VideoExtract, NothingToExtractFailsBeforeFfmpegIsLookedFor) {
  ExtractFixture f;
  f.fake(json::array());
  write_text(f.videos / "p.jpg", "x");
  // An empty list and a folder holding only a picture end in the same error.
  for (auto paths : {std::vector<fs::path>{}, std::vector<fs::path>{f.videos}}) {
    auto r = f.run(paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "没有找到视频（支持 mp4、mov、mkv、avi、webm 等）");
  }
  EXPECT_TRUE(FakeRuntime::calls(f.ff).empty());
}

TEST(VideoExtract, CommandLinesEstimatesAndProgress) {
  ExtractFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 3);
  // The rules go from special to general: an extraction carries pipe:1, a probe of long.mp4 gets a
  // length of 62.5 s, and the probe of live.mkv gets no length at all.
  f.fake({{{"match", {"pipe:1"}}, {"frames", frames}},
          {{"match", {"long.mp4"}}, {"stderr", "  Duration: 00:01:02.50, start: 0.000000, bitrate: 1205 kb/s\n"}},
          {{"stderr", "  Duration: N/A, bitrate: N/A\n"}}});
  auto a = f.video("long.mp4"), b = f.video("live.mkv");

  struct Case {
    double every;
    uint64_t max;
    const char* fps;
    // live.mkv has no known length and adds nothing, so the total is that of long.mp4 rounded up:
    // 62.5 / 1 gives 63, 62.5 / 3 gives 21, 62.5 / 0.25 gives 250. A maximum of 10 caps 63 at 10,
    // and an interval of -1 is taken as 1.
    uint64_t total;
  } cases[] = {{1, 0, "fps=1", 63}, {1, 10, "fps=1", 10}, {3, 0, "fps=0.3333333333333333", 21},
               {0.25, 0, "fps=4", 250}, {-1, 0, "fps=1", 63}};
  for (auto& c : cases) {
    // Drops the calls recorded by the case before, so that the count of two below is for this run
    // alone.
    fs::remove(f.ff.string() + ".calls.jsonl");
    f.ev.progress.clear();
    auto r = f.run({a, b}, c.every, c.max);
    ASSERT_TRUE(r) << r.error().cause;
    auto calls = f.extraction_calls();
    ASSERT_EQ(calls.size(), 2u);
    // long.mp4 sorts after live.mkv.
    EXPECT_EQ(calls[1][6], a.string());
    // Word 8 follows -vf, as word 6 above follows -i; the full line is spelled out after the loop.
    EXPECT_EQ(calls[0][8], c.fps);
    bool limited = std::find(calls[0].begin(), calls[0].end(), "-frames:v") != calls[0].end();
    EXPECT_EQ(limited, c.max > 0);
    auto extract = f.ev.of_stage("extract");
    ASSERT_FALSE(extract.empty());
    EXPECT_EQ(extract.front()["total"], c.total) << c.every << " " << c.max;
  }
  // The exact line of the last run, and what the progress said along the way.
  auto calls = f.extraction_calls();
  auto out = calls[0].back().get<std::string>();
  EXPECT_EQ(calls[0], json::array({"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", b.string(), "-vf",
                                   "fps=1", "-q:v", "2", "-progress", "pipe:1", "-nostats", out}));
  EXPECT_TRUE(out.ends_with("/live_%06d.jpg")) << out;
  EXPECT_NE(out.find("/images/video_live_"), std::string::npos) << out;
  // The count runs on across videos: long.mp4 starts at 3, where live.mkv ended. Each video also
  // reports once before its first frame.
  std::vector<std::string> seen;
  for (auto& p : f.ev.of_stage("extract"))
    seen.push_back(std::to_string(p["done"].get<uint64_t>()) + " " + p["detail"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"0 live.mkv（1/2）", "1 live.mkv（1/2）", "2 live.mkv（1/2）",
                                            "3 live.mkv（1/2）", "3 long.mp4（2/2）", "4 long.mp4（2/2）",
                                            "5 long.mp4（2/2）", "6 long.mp4（2/2）"}));
  auto imports = f.ev.of_stage("import");
  ASSERT_FALSE(imports.empty());
  EXPECT_EQ(imports.back()["total"], 6);
  EXPECT_EQ(imports.back()["detail"], "正在导入抽出的帧");

  // The counter around the file name is written as the interface language writes it.
  i18n::set_language("en");
  f.ev.progress.clear();
  auto english = f.run({a, b}, 1, 1);
  // The language is global and ASSERT_TRUE leaves the test when it fails, so it is set back before
  // the check; otherwise later tests would see English texts.
  i18n::set_language("zh");
  ASSERT_TRUE(english) << english.error().cause;
  EXPECT_EQ(f.ev.of_stage("extract").front()["detail"], "live.mkv (1/2)");
}

// One video that ffmpeg cannot read is listed with a reason a user can act on; the others are
// imported. Only when no video gives a frame does the run fail, naming each.
TEST(VideoExtract, AnUnreadableVideoIsListedAndTheOthersImported) {
  ExtractFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 4);
  std::string raw = "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c0a3b2c0] moov atom not found\nb.mp4: Invalid data found when "
                    "processing input\n";
  // b.mp4 writes one frame before it exits with 1. That frame must not count: four rows come from
  // a.mp4 and c.mp4, and two folders are left for three videos.
  f.fake({{{"match", {"b.mp4", "pipe:1"}}, {"frames", {frames[0]}}, {"stderr", raw}, {"exit", 1}},
          {{"match", {"a.mp4", "pipe:1"}}, {"frames", {frames[0], frames[1]}}},
          {{"match", {"c.mp4", "pipe:1"}}, {"frames", {frames[2], frames[3]}}}});
  auto r = f.run({f.video("a.mp4"), f.video("b.mp4"), f.video("c.mp4")});
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->failed, std::vector<std::string>{"抽帧失败（b.mp4）：这个文件不是能读取的视频（可能损坏或不完整）"});
  EXPECT_EQ(r->videos, 3u);
  EXPECT_EQ(r->added, 4u);
  EXPECT_EQ(f.rows(), 4);
  EXPECT_EQ(f.image_entries().size(), 2u) << "b.mp4's folder is gone";
  EXPECT_EQ(f.extraction_calls().size(), 3u);

  // Here each video fails, so the run itself fails, with one line per video. The two folders still
  // counted below are those of the first run.
  f.fake({{{"match", {"pipe:1"}}, {"stderr", "x.mkv: Permission denied\n"}, {"exit", 1}}});
  auto none = f.run({f.video("x.mkv"), f.video("y.mkv")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().cause, "抽帧失败（x.mkv）：没有读取这个文件的权限\n抽帧失败（y.mkv）：没有读取这个文件的权限");
  EXPECT_EQ(f.image_entries().size(), 2u);
  // fs::is_empty throws when the folder does not exist, so this also needs the run to have created
  // it.
  EXPECT_TRUE(fs::is_empty(f.project->folder / ".cache/frames-running")) << "no note is left";
}

// A tiny interval is bounded by the video's own frame rate, in the command line and the estimate.
TEST(VideoExtract, TheVideosOwnRateBoundsTheInterval) {
  ExtractFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 1);
  // The probe of cam.mp4 prints a decoder message containing "Video:" ahead of the real stream
  // line, and the rate of 10 has to come from the latter. odd.mp4 gets a length but no stream
  // line.
  f.fake({{{"match", {"pipe:1"}}, {"frames", frames}},
          {{"match", {"cam.mp4"}},
           {"stderr", "[h264 @ 0x1] Video: sps_id 0 out of range\n  Duration: 00:00:40.00, start: 0.000000\n"
                      "  Stream #0:0(und): Video: h264 (High), yuv420p, 96x64, 10 fps, 10 tbr, 10240 tbn\n"}},
          {{"stderr", "  Duration: 00:00:40.00, start: 0.000000\n"}}});
  auto cam = f.video("cam.mp4"), odd = f.video("odd.mp4");
  struct Case {
    fs::path video;
    double every;
    const char* fps;
    // Each clip lasts 40 s. cam.mp4 is held to its own 10 per second, giving 400, while 0.5 asks
    // for only 2 per second and gives 80. With no known rate the bound is 60, giving 2400. For
    // 1e-300 the bound must apply before the estimate becomes an integer, as 40 × 1e300 fits in
    // none.
    uint64_t total;
  } cases[] = {{cam, 1e-9, "fps=10", 400},  {cam, 0.001, "fps=10", 400}, {cam, 1e-300, "fps=10", 400},
               {cam, 0.5, "fps=2", 80},     {odd, 1e-9, "fps=60", 2400}, {odd, 0.25, "fps=4", 160}};
  for (auto& c : cases) {
    fs::remove(f.ff.string() + ".calls.jsonl");
    f.ev.progress.clear();
    auto r = f.run({c.video}, c.every);
    ASSERT_TRUE(r) << r.error().cause;
    auto calls = f.extraction_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][8], c.fps) << c.every;
    EXPECT_EQ(f.ev.of_stage("extract").front()["total"], c.total) << c.every;
  }
}

// stop_extract ends a file extraction as it ends a capture: its ffmpeg is killed, no later video
// starts, and nothing of the run is left.
TEST(VideoExtract, StopEndsARunningExtraction) {
  ExtractFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 3);
  auto pid_file = f.fr.dir() / "ff.pid";
  // With hang set, ffmpeg stays after its three frames, so the run cannot finish by itself and
  // only the stop can end it.
  f.fake({{{"match", {"pipe:1"}}, {"frames", frames}, {"pid_file", pid_file.string()}, {"hang", true}}});
  auto run = std::async(std::launch::async, [&] { return f.run({f.video("a.mp4"), f.video("b.mp4")}); });
  // Once three frames are reported ffmpeg is surely running, so its pid can be read and there are
  // frames on disk for the stop to clear away.
  ASSERT_TRUE(eventually([&] {
    for (auto& p : f.ev.of_stage("extract"))
      if (p["done"] == 3) return true;
    return false;
  }));
  pid_t pid = read_pid(pid_file);
  video::stop_extract(f.extractor);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop ended nothing";
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "抽帧已停止，没有导入任何帧");
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(f.extraction_calls().size(), 1u) << "b.mp4 never starts";
  EXPECT_EQ(f.rows(), 0);
  EXPECT_TRUE(f.image_entries().empty());
  // The run must also take itself off the extractor's list, or it would still look active after it
  // has returned.
  EXPECT_TRUE(f.extractor.running.empty());
}

TEST(VideoExtract, OnlyDuplicatesLeaveNothingBehind) {
  ExtractFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 3);
  f.fake({{{"match", {"pipe:1"}}, {"frames", frames}}});
  auto first = f.run({f.video("a.mp4")});
  ASSERT_TRUE(first) << first.error().cause;
  // The text is compared whole, so the order of the keys counts as well as their values.
  EXPECT_EQ(dump_json(video::extract_result_json(*first)),
            R"({"videos":1,"frames":3,"added":3,"duplicated":0,"failed":[],"dir":null})");
  auto kept = f.image_entries();
  ASSERT_EQ(kept.size(), 1u);

  // The same frames come a second time. All three are known already, so the run succeeds with
  // nothing added and its new folder is removed.
  auto again = f.run({f.video("a.mp4")});
  ASSERT_TRUE(again) << again.error().cause;
  EXPECT_EQ(again->added, 0u);
  EXPECT_EQ(again->duplicated, 3u);
  EXPECT_EQ(f.image_entries(), kept) << "the second run's folder is gone";
  EXPECT_EQ(f.rows(), 3);

  // ffmpeg that writes nothing: the folder goes too.
  f.fake({{{"match", {"pipe:1"}}}});
  // No frames at all is an error, unlike the run above, where frames came but were all duplicates.
  auto none = f.run({f.video("a.mp4")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().cause, "没有抽到任何帧，请确认视频能正常播放");
  EXPECT_EQ(f.image_entries(), kept);
}

// Debian's ffmpeg on two generated clips, through the command table.
TEST(VideoExtractHarness, TwoClipsBecomeOneBatchInTwoFolders) {
  TempDir home;
  auto a = make_clip(home / "clips/a clip.mp4", 2), b = make_clip(home / "clips/b.mkv", 3);
  Harness h(home.path());
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
  auto r = h.ok("extract_video", {{"paths", {(home / "clips").string()}}, {"every", 0.5}, {"maxFrames", 0}});
  EXPECT_EQ(r["videos"], 2);
  EXPECT_EQ(r["frames"], r["added"]);
  EXPECT_GE(r["frames"].get<int>(), 10) << "4 frames of a, 6 of b at 2 per second";
  // The upper bound leaves room for one extra frame per clip, since ffmpeg's rounding at the end
  // of a clip may add one.
  EXPECT_LE(r["frames"].get<int>(), 12);
  EXPECT_EQ(r["dir"], nullptr);
  auto db = support::Db::open(home / "p/annotations.db", support::Db::Mode::ReadOnly).value();
  auto q = db.prepare("SELECT path, batch FROM images ORDER BY id").value();
  std::set<std::string> folders;
  std::set<int64_t> batches;
  while (q.step().value()) {
    auto path = q.col<std::string>(0);
    // Paths are stored relative to the project, so cutting at the last slash leaves the folder of
    // the video the frame came from.
    folders.insert(path.substr(0, path.rfind('/')));
    batches.insert(q.col<int64_t>(1));
    EXPECT_TRUE(fs::is_regular_file(home / "p" / path)) << path;
  }
  EXPECT_EQ(batches.size(), 1u);
  ASSERT_EQ(folders.size(), 2u);
  // The set is sorted, so the folder of "a clip" comes first. The space in its name has become a
  // hyphen.
  EXPECT_TRUE(folders.begin()->starts_with("images/video_a-clip_")) << *folders.begin();
  EXPECT_TRUE(std::next(folders.begin())->starts_with("images/video_b_")) << *std::next(folders.begin());
  bool first_extract = false;
  // Only the first progress event is checked: it must carry the estimate for both clips before a
  // frame is counted.
  for (auto& e : h.events())
    if (e["event"] == "video-progress" && !first_extract) {
      first_extract = true;
      EXPECT_EQ(e["payload"]["stage"], "extract");
      EXPECT_EQ(e["payload"]["done"], 0);
      EXPECT_EQ(e["payload"]["detail"], "a clip.mp4（1/2）");
      EXPECT_GE(e["payload"]["total"].get<int>(), 10);
      EXPECT_LE(e["payload"]["total"].get<int>(), 12);
    }
  EXPECT_TRUE(first_extract);
  h.close();
}

// Debian's ffmpeg: a truncated clip and random bytes are listed with a reason, the good clip's
// frames are imported; numbers beyond bounds are refused where the command reads them, and a tiny
// interval gives no more frames than the clip has.
TEST(VideoExtractHarness, BrokenVideosAndBoundedNumbers) {
  TempDir home;
  auto good = make_clip(home / "clips/good.mp4", 2, 10);
  // Lies outside clips/, so the command is offered only its cut half.
  auto whole = make_clip(home / "whole.mp4", 2, 10);
  std::string bytes = read_file(whole).value();
  write_file(home / "clips/cut.mp4", bytes.substr(0, bytes.size() / 2));
  std::string noise(20000, '\0');
  // A fixed formula gives the same bytes on each run, so a failure can be repeated.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(home / "clips/noise.mkv", noise);
  Harness h(home.path());
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});

  // The interval asks for a billion frames per second; the clip's own 10 per second bounds it to
  // about 20 frames.
  auto r = h.ok("extract_video", {{"paths", {(home / "clips").string()}}, {"every", 1e-9}, {"maxFrames", 0}});
  EXPECT_EQ(r["failed"], json::array({"抽帧失败（cut.mp4）：这个文件不是能读取的视频（可能损坏或不完整）",
                                      "抽帧失败（noise.mkv）：这个文件不是能读取的视频（可能损坏或不完整）"}));
  EXPECT_GE(r["added"].get<int>(), 19) << "the clip's 20 frames";
  EXPECT_LE(r["frames"].get<int>(), 21);
  for (auto& e : h.events()) {
    if (e["event"] == "video-progress") {
      // Holds for both stages and shows that the two broken files add nothing to the estimate.
      EXPECT_LE(e["payload"]["total"].get<uint64_t>(), 21u) << dump_json(e);
    }
  }

  // The video is a good one, so the errors here can only come from the numbers. The maximum given
  // is the largest signed 64-bit value, which must be refused and not cut down.
  EXPECT_EQ(h.error("extract_video", {{"paths", {good.string()}}, {"every", 1}, {"maxFrames", 9223372036854775807ull}}),
            "最多帧数不能超过 10000000");
  EXPECT_EQ(h.error("extract_video", {{"paths", {good.string()}}, {"every", 1e300}, {"maxFrames", 0}}),
            "抽帧间隔不能超过 86400 秒");
  // A capture has the same limit, and the error speaks of the number, not of the address.
  EXPECT_EQ(h.error("extract_stream", {{"url", "http://127.0.0.1:9/x"}, {"every", 1}, {"maxFrames", 1000000000000000ull},
                                       {"maxMinutes", 0}, {"dedup", false}}),
            "最多帧数不能超过 10000000");
  h.close();
}

namespace {
}  // namespace

// SIGKILL in the middle of an extraction and of a capture: ffmpeg dies with the program, and once
// the project is opened again no frame file is left without a row and the database is sound.
TEST(VideoExtractHarness, AKillLeavesNoOrphanFrames) {
  TempDir work;
  auto frames = frame_files(work / "src", 40);
  auto pid_file = work / "ff.pid";
  FakeRuntime fr;
  // Forty frames 0.1 s apart take about 4 s, so the count of 20 awaited below comes after about 2
  // s, in the middle of the work. hang keeps ffmpeg alive afterwards, so its end can only come
  // from the kill.
  auto ff = fr.install_tool("ffmpeg",
                            {{"rules",
                              {{{"match", {"pipe:1"}},
                                {"frames", frames},
                                {"frame_delay", 0.1},
                                {"pid_file", pid_file.string()},
                                {"hang", true}}}}},
                            work / "ff");
  write_text(work / "videos/a.mp4", "not really a video");
  struct Case {
    const char* name;
    const char* cmd;
    json args;
  } cases[] = {
      {"extraction", "extract_video", {{"paths", {(work / "videos").string()}}, {"every", 1}, {"maxFrames", 0}}},
      {"capture", "extract_stream",
       {{"url", "http://127.0.0.1:9/live"}, {"every", 1}, {"maxFrames", 0}, {"maxMinutes", 0}, {"dedup", false}}},
  };
  for (auto& c : cases) {
    TempDir home;
    // Otherwise the second case could read the pid of the first case's ffmpeg, which has already
    // ended.
    fs::remove(pid_file);
    fs::path proj = home / "p";
    {
      Harness h(home.path());
      h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
      h.ok("save_settings", {{"settings", {{"ffmpeg", ff.string()}}}});
      h.start("run", c.cmd, c.args);
      // Past a round of imports for the capture (every 1.5 s), well before the end for both.
      bool far = false;
      // Takes the events one by one by their index, so none is skipped while new ones keep coming.
      for (size_t seen = 0; !far; ++seen) {
        auto p = h.wait_event("video-progress", seen);
        ASSERT_TRUE(p) << c.name;
        far = (*p)["stage"] == "extract" && (*p)["done"].get<int>() >= 20;
      }
      pid_t pid = read_pid(pid_file);
      h.kill_now();
      EXPECT_TRUE(eventually([&] { return testkit::process_ended(pid); })) << c.name << ": ffmpeg outlived the program";
    }
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(proj / "images")) files += e.is_regular_file();
    // There must be frame files on disk at this point, or the search for orphans after reopening
    // would pass without having tested anything.
    EXPECT_GT(files, 0u) << c.name;
    {
      // Opening the project is what clears up after the killed run. The program is closed again
      // before the database is read.
      Harness h(home.path());
      h.ok("open_project", {{"path", proj.string()}});
      h.close();
    }
    auto db = support::Db::open(proj / "annotations.db", support::Db::Mode::ReadOnly).value();
    EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check").value(), "ok") << c.name;
    std::set<std::string> rows;
    auto q = db.prepare("SELECT path FROM images").value();
    while (q.step().value()) rows.insert(q.col<std::string>(0));
    for (auto& e : fs::recursive_directory_iterator(proj / "images")) {
      if (e.is_regular_file()) {
        // The path is made relative to the project because that is the form kept in the images
        // table.
        EXPECT_TRUE(rows.contains(fs::relative(e.path(), proj).string())) << c.name << ": " << e.path();
      }
    }
    // The killed run could not remove its own note, so this shows that opening the project did.
    EXPECT_TRUE(fs::is_empty(proj / ".cache/frames-running")) << c.name;
  }
}

}  // namespace video_extract_test
