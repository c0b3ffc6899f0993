#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <future>
#include <set>
#include <mutex>

#include "harness_client.hpp"
#include "app/startup.hpp"
#include "state/registry.hpp"
#include "support/db.hpp"
#include "video/capture.hpp"
#include "video/extractor.hpp"
#include "video_fixtures.hpp"

namespace video_capture_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

struct CaptureFixture {
  FakeRuntime fr;
  std::shared_ptr<state::Project> project = images::create_project_dir(fr.dir(), "proj", "detect").value();
  video::Extractor extractor;
  std::mutex mu;
  std::vector<json> progress;
  std::vector<std::pair<std::vector<int64_t>, std::string>> announced;
  fs::path ff;

  void fake(const json& rules) {
    ff = fr.install_tool("ffmpeg", {{"rules", rules}}, fr.dir() / "ff");
    set_ffmpeg_setting(fr.rt, ff.string());
  }
  Result<video::ExtractResult> run(video::CaptureRequest req) {
    return video::capture_stream(
        project, fr.rt, extractor, req,
        [this](std::string_view stage, uint64_t done, uint64_t total, uint64_t, std::string_view detail) {
          std::lock_guard lock(mu);
          progress.push_back({{"stage", stage}, {"done", done}, {"total", total}, {"detail", detail}});
        },
        [this](const std::vector<int64_t>& ids, const std::string& dir) {
          std::lock_guard lock(mu);
          announced.emplace_back(ids, dir);
        },
        {});
  }
  json capture_call() {
    for (auto& c : FakeRuntime::calls(ff))
      if (c.size() > 1 && c[0] == "-nostdin") return c;
    return nullptr;
  }
  std::vector<std::string> image_entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(project->folder / "images", ec)) out.push_back(e.path().filename());
    return out;
  }
};

std::vector<fs::path> list_frames(CaptureFixture& f) {
  std::vector<fs::path> out;
  for (auto& e : f.image_entries()) {
    auto files = video::list_frame_files(f.project->folder / "images" / e);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

std::string arg_line(const json& call) {
  std::string s;
  for (size_t i = 0; i + 1 < call.size(); ++i) s += (s.empty() ? "" : " ") + call[i].get<std::string>();
  return s;
}

}  // namespace

TEST(VideoCapture, CommandLinesFollowTheRequest) {
  CaptureFixture f;
  // Other frames for each address, so that no capture's frames duplicate another's.
  f.fake({{{"match", {"live.flv"}}, {"frames", frame_files(f.fr.dir() / "src", 2, 1)}},
          {{"match", {"udp-cam"}}, {"frames", frame_files(f.fr.dir() / "src", 2, 3)}},
          {{"match", {"/live"}}, {"frames", frame_files(f.fr.dir() / "src", 2, 5)}}});
  struct Case {
    video::CaptureRequest req;
    bool udp;
    std::string args;
  } cases[] = {
      {{"  rtsp://admin:pw@127.0.0.1:9/live ", 1, 5, 0.5, true},
       false,
       "-nostdin -hide_banner -loglevel error -y -rtsp_transport tcp -timeout 30000000 -i "
       "rtsp://admin:pw@127.0.0.1:9/live -vf fps=1,mpdecimate -q:v 2 -vsync vfr -frames:v 5 -t 30.000 -progress "
       "pipe:1 -nostats"},
      {{"rtsp://127.0.0.1:9/udp-cam", 2, 0, 0, false},
       true,
       "-nostdin -hide_banner -loglevel error -y -rtsp_transport udp -timeout 30000000 -i rtsp://127.0.0.1:9/udp-cam "
       "-vf fps=0.5 -q:v 2 -progress pipe:1 -nostats"},
      {{"http://127.0.0.1:9/live.flv", 0, 0, 5, false},
       false,
       "-nostdin -hide_banner -loglevel error -y -rw_timeout 30000000 -i http://127.0.0.1:9/live.flv -vf fps=1 -q:v 2 "
       "-t 300.000 -progress pipe:1 -nostats"},
  };
  for (auto& c : cases) {
    fs::remove(f.ff.string() + ".calls.jsonl");
    f.progress.clear();
    if (c.udp) video::udp_stream_urls::add(c.req.url);
    auto r = f.run(c.req);
    ASSERT_TRUE(r) << r.error().cause;
    ASSERT_TRUE(r->dir) << "the frames are kept";
    auto call = f.capture_call();
    EXPECT_EQ(arg_line(call), c.args);
    std::string pattern = call.back();
    EXPECT_EQ(fs::path(pattern).parent_path(), fs::path(*r->dir));
    EXPECT_TRUE(fs::path(*r->dir).filename().string().starts_with("stream_127.0.0.1_")) << *r->dir;
    EXPECT_TRUE(fs::path(pattern).filename().string().starts_with("127.0.0.1_")) << pattern;
    EXPECT_TRUE(pattern.ends_with("_%06d.jpg")) << pattern;
    EXPECT_EQ(r->frames, 2u);
    EXPECT_EQ(r->added, 2u);
    ASSERT_FALSE(f.progress.empty());
    EXPECT_EQ(f.progress.front()["done"], 0);
    EXPECT_EQ(f.progress.front()["total"], c.req.max_frames);
    for (auto& p : f.progress) EXPECT_EQ(p["detail"].get<std::string>().find("pw"), std::string::npos);
  }
  EXPECT_EQ(f.progress.back()["detail"], "http://127.0.0.1:9/live.flv");
  // Three captures, three folders of their own, however fast they follow each other.
  EXPECT_EQ(f.image_entries().size(), 3u);
}

// The window takes its locale from the environment; a comma-decimal one must not reach ffmpeg's
// "-t". The locale is built here (only its numbers) since the machine may have none installed.
TEST(VideoCapture, TimeLimitIgnoresTheLocale) {
  CaptureFixture f;
  f.fake({{{"match", {"pipe:1"}}, {"frames", frame_files(f.fr.dir() / "src", 1)}}});
  auto source = f.fr.dir() / "comma";
  write_text(source, "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
  auto locales = f.fr.dir() / "locales";
  fs::create_directories(locales);
  // localedef warns about the categories left out and still writes the locale.
  (void)run_captured(ProcessBuilder("localedef", {"-c", "-i", source.string(), "-f", "UTF-8",
                                                  (locales / "comma.UTF-8").string()}));
  EnvVar locpath("LOCPATH", locales.string());
  if (!std::setlocale(LC_NUMERIC, "comma.UTF-8")) GTEST_SKIP() << "localedef could not build a locale";
  struct Restore {
    ~Restore() { std::setlocale(LC_NUMERIC, "C"); }
  } restore;
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ(probe, "0,5") << "the locale is in effect";

  auto r = f.run({"http://127.0.0.1:9/live", 1, 0, 0.5, false});
  ASSERT_TRUE(r) << r.error().cause;
  auto call = f.capture_call();
  auto t = std::find(call.begin(), call.end(), "-t");
  ASSERT_NE(t, call.end());
  EXPECT_EQ(*(t + 1), "30.000");
}

TEST(VideoCapture, ImportRoundsHoldBackTheNewestFile) {
  CaptureFixture f;
  auto folder = f.project->folder / "images/stream_x";
  fs::create_directories(folder);
  std::vector<std::pair<std::vector<int64_t>, std::string>> got;
  video::FrameImportState st;
  st.folder = folder;
  st.rel_folder = "images/stream_x";
  st.folder_text = folder.string();
  st.project = f.project;
  st.batch = 7;
  st.on_frames = [&](const std::vector<int64_t>& ids, const std::string& dir) { got.emplace_back(ids, dir); };
  for (int i = 1; i <= 3; ++i) write_file(folder / ("x_00000" + std::to_string(i) + ".jpg"), frame_jpeg(i));
  write_file(folder / "notes.txt", "not a frame");

  video::import_extracted_frames(st, false);
  EXPECT_EQ(st.handed, 2u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.size(), 2u);
  EXPECT_EQ(got[0].second, folder.string());
  video::import_extracted_frames(st, false);
  EXPECT_EQ(got.size(), 1u) << "no new file: no round";
  // A duplicate of an older image announces nothing.
  write_file(folder / "x_000004.jpg", frame_jpeg(1));
  video::import_extracted_frames(st, true);
  EXPECT_EQ(st.handed, 4u);
  EXPECT_EQ(st.added, 3u);
  EXPECT_EQ(st.duplicated, 1u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first.size(), 1u);
  {
    auto l = f.project->lock();
    EXPECT_EQ(l.db.query_value<int64_t>("SELECT COUNT(*) FROM images WHERE batch = 7").value(), 3);
    EXPECT_EQ(l.db.query_value<std::string>("SELECT path FROM images ORDER BY id LIMIT 1").value(),
              "images/stream_x/x_000001.jpg");
  }
  EXPECT_FALSE(video::clean_up_frames(st).value()) << "the imported frames stay";
  EXPECT_FALSE(fs::exists(folder / "x_000004.jpg"));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "x_000003.jpg"));
}

TEST(VideoCapture, DuplicatesAndUnreachableStreams) {
  CaptureFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 3);
  f.fake({{{"match", {"cut"}},
           {"stderr", "Last message repeated 1 times\nhttp://127.0.0.1:9/cut: Input/output error\n"},
           {"exit", 1}},
          {{"match", {"dead"}},
           {"stderr", "line one\nrtsp://admin:s3cret@127.0.0.1:1/dead: Connection refused\n\n"},
           {"exit", 1}},
          {{"match", {"pipe:1"}}, {"frames", frames}}});
  video::CaptureRequest req{"http://127.0.0.1:9/live", 1, 0, 0, false};
  ASSERT_TRUE(f.run(req));
  f.announced.clear();
  auto again = f.run(req);
  ASSERT_TRUE(again) << again.error().cause;
  EXPECT_EQ(dump_json(video::extract_result_json(*again)),
            R"({"videos":1,"frames":3,"added":0,"duplicated":3,"failed":[],"dir":null})");
  EXPECT_TRUE(f.announced.empty());
  EXPECT_EQ(f.image_entries().size(), 1u) << "only the first capture's folder is left";

  auto dead = f.run({"rtsp://admin:s3cret@127.0.0.1:1/dead", 1, 0, 0, false});
  ASSERT_FALSE(dead);
  // The reason first; ffmpeg's own lines go to the log.
  EXPECT_EQ(dead.error().cause, "采集失败：对方拒绝连接：IP 或端口不对，或者摄像头没开 RTSP");
  auto cut = f.run({"http://127.0.0.1:9/cut", 1, 0, 0, false});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().cause, "采集失败：连接断了或超时：确认摄像头或直播还在线、网络通畅，再试一次");
  EXPECT_EQ(f.image_entries().size(), 1u) << "the empty folder is removed";

  auto form = f.run({"camera-1", 1, 0, 0, false});
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().cause, "请填写视频流地址（rtsp:// 或 http(s):// 开头）");
}

TEST(VideoCapture, StopEndsEveryCaptureAndKeepsTheFrames) {
  CaptureFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 4);
  f.fake({{{"match", {"one"}}, {"frames", {frames[0], frames[1]}}, {"pid_file", (f.fr.dir() / "one.pid").string()},
           {"hang", true}},
          {{"match", {"two"}}, {"frames", {frames[2], frames[3]}}, {"pid_file", (f.fr.dir() / "two.pid").string()},
           {"hang", true}}});
  auto one = std::async(std::launch::async, [&] { return f.run({"http://127.0.0.1:9/one", 1, 0, 0, false}); });
  auto two = std::async(std::launch::async, [&] { return f.run({"http://127.0.0.1:9/two", 1, 0, 0, false}); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.extractor.mu);
    return f.extractor.running.size() == 2 && fs::exists(f.fr.dir() / "one.pid") && fs::exists(f.fr.dir() / "two.pid");
  }));
  // Both have written their second frame once it shows in the progress.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.mu);
    int seconds = 0;
    for (auto& p : f.progress) seconds += p["done"] == 2;
    return seconds == 2;
  }));
  video::stop_extract(f.extractor);
  for (auto* fut : {&one, &two}) {
    auto r = fut->get();
    ASSERT_TRUE(r) << r.error().cause;
    EXPECT_EQ(r->frames, 2u);
    EXPECT_EQ(r->added, 2u);
  }
  EXPECT_FALSE(process_alive(read_pid(f.fr.dir() / "one.pid")));
  EXPECT_FALSE(process_alive(read_pid(f.fr.dir() / "two.pid")));
  EXPECT_TRUE(f.extractor.running.empty());
  video::stop_extract(f.extractor);  // nothing left to stop
}

TEST(VideoCapture, ExitKillsARunningCapture) {
  CaptureFixture f;
  auto frames = frame_files(f.fr.dir() / "src", 1);
  f.fake({{{"match", {"pipe:1"}}, {"frames", frames}, {"pid_file", (f.fr.dir() / "ff.pid").string()}, {"hang", true}}});
  state::StateRegistry states;
  app::register_states(states);
  lib::HeadlessApp app;
  auto& ex = states.get<video::Extractor>();
  auto run = std::async(std::launch::async, [&] {
    return video::capture_stream(f.project, f.fr.rt, ex, {"http://127.0.0.1:9/live", 1, 0, 0, false},
                                 [](auto, auto, auto, auto, auto) {}, {}, {});
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ex.mu);
    return !ex.running.empty() && fs::exists(f.fr.dir() / "ff.pid");
  }));
  pid_t pid = read_pid(f.fr.dir() / "ff.pid");
  ASSERT_TRUE(eventually([&] { return !f.image_entries().empty() && !list_frames(f).empty(); }));
  app::on_exit(states, app);
  // The window goes (and the process with it) once on_exit returns: by then the frame is imported.
  {
    auto l = f.project->lock();
    EXPECT_EQ(l.db.query_value<int64_t>("SELECT COUNT(*) FROM images").value(), 1);
  }
  EXPECT_TRUE(fs::is_empty(f.project->folder / ".cache/frames-running"));
  auto r = run.get();
  EXPECT_FALSE(process_alive(pid));
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->added, 1u);
}


// Debian's ffmpeg serving a looping clip as a live MPEG-TS stream over HTTP, captured through the
// command table.
TEST(VideoCaptureHarness, LoopbackLiveStream) {
  TempDir home;
  auto clip = make_clip(home / "clip.mp4", 4, 10, "160x120");
  LiveStream live(clip);
  Harness h(home.path());
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "p"}, {"task", "detect"}});
  std::string url = live.url;
  auto r = h.ok("extract_stream",
                {{"url", url}, {"every", 0.5}, {"maxFrames", 3}, {"maxMinutes", 1}, {"dedup", false}});
  EXPECT_EQ(r["videos"], 1);
  EXPECT_EQ(r["frames"], 3);
  EXPECT_EQ(r["added"], 3);
  ASSERT_TRUE(r["dir"].is_string());
  std::string dir = r["dir"];
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("stream_127.0.0.1_")) << dir;
  std::set<int64_t> announced;
  for (auto& e : h.events())
    if (e["event"] == "stream-frames") {
      EXPECT_EQ(e["payload"]["dir"], dir);
      for (auto& id : e["payload"]["ids"]) announced.insert(id.get<int64_t>());
    }
  auto db = support::Db::open(home / "p/annotations.db", support::Db::Mode::ReadOnly).value();
  auto q = db.prepare("SELECT id, path FROM images ORDER BY id").value();
  std::set<int64_t> rows;
  while (q.step().value()) {
    rows.insert(q.col<int64_t>(0));
    EXPECT_TRUE(q.col<std::string>(1).starts_with("images/" + fs::path(dir).filename().string() + "/"));
  }
  EXPECT_EQ(rows, announced);
  EXPECT_EQ(rows.size(), 3u);
  h.close();
}

// Texts built from ffmpeg's output never show the password; bytes that are no UTF-8 do not hide
// what ffmpeg saw.
TEST(VideoCaptureHarness, FailureTextsHideThePassword) {
  FakeRuntime fr;
  auto ff = fr.install_tool(
      "ffmpeg",
      {{"rules",
        {{{"match", {"loose-bytes"}},
          {"stderr_hex", "c3 28 0a 20 20 53 74 72 65 61 6d 20 23 30 3a 30 3a 20 56 69 64 65 6f 3a 20 68 32 36 34 2c 20 38 30 30 78 36 30 30 2c 20 31 32 2e 35 20 66 70 73 0a"},
          {"exit", 1}}}}},
      fr.dir() / "ff");
  Harness h(fr.dir() / "home");
  h.ok("create_project", {{"parent", fr.dir().string()}, {"name", "p"}, {"task", "detect"}});
  // Debian's ffmpeg against a closed port.
  std::string dead = "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(free_port()) + "/live";
  auto capture = h.error("extract_stream",
                         {{"url", dead}, {"every", 1}, {"maxFrames", 1}, {"maxMinutes", 0}, {"dedup", false}});
  EXPECT_EQ(capture, "采集失败：对方拒绝连接：IP 或端口不对，或者摄像头没开 RTSP");
  auto probe = h.error("probe_stream", {{"url", dead}});
  EXPECT_TRUE(probe.starts_with("读不到视频流：")) << probe;
  for (auto& t : {capture, probe}) EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;

  h.ok("save_settings", {{"settings", {{"ffmpeg", ff.string()}}}});
  auto info = h.ok("probe_stream", {{"url", "http://127.0.0.1:9/loose-bytes"}});
  EXPECT_EQ(dump_json(info),
            R"({"width":800,"height":600,"fps":12.5,"durationSecs":null,"isLive":true,"codec":"h264"})");
  h.close();
}

}  // namespace video_capture_test
