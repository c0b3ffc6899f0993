#include <gtest/gtest.h>

#include <future>

#include "i18n/translate.hpp"
#include "video/capture.hpp"
#include "video/probe.hpp"
#include "video_fixtures.hpp"

namespace video_probe_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {
const char* kVideoLine =
    "Input #0, rtsp, from 'rtsp://cam/live':\n  Duration: N/A, start: 0.000000, bitrate: N/A\n"
    "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9], 25 fps, 25 tbr, 90k tbn\n";
}

TEST(VideoProbe, ParsesWhatFfmpegPrints) {
  struct Case {
    std::string text;
    uint32_t w, h;
    double fps;
    std::optional<double> dur;
    const char* codec;
  } cases[] = {
      {kVideoLine, 1920, 1080, 25, std::nullopt, "h264"},
      {"Duration: 00:10:00.00, start: 0\n Stream #0:0(und): Video: hevc (Main) (hvc1 / 0x31637668), yuv420p, "
       "1280x720, 1205 kb/s, 29.97 fps, 29.97 tbr\r\n",
       1280, 720, 29.97, 600, "hevc"},
      {"Stream #0:0[0x100]: Video: h264 (Main) ([27][0][0][0] / 0x001B), yuv420p, 640x480, 30 tbr\n", 640, 480, 0,
       std::nullopt, "h264"},
      {"Duration: 00:00:05.00, start: 0\nVideo: mjpeg, 8x8, 10x10, 320x240, 5 fps\n", 320, 240, 5, 5, "mjpeg"},
      {"Duration: N/A\nnothing else", 0, 0, 0, std::nullopt, ""},
      // A warning that mentions "Video:" comes first; the stream line carries the rate.
      {"[rtsp @ 0x5581] Video: stream frame rate unknown, guessing\nInput #0, rtsp, from 'rtsp://cam':\n"
       "  Stream #0:0: Video: h264 (Main), yuv420p, 1280x720, 15 fps, 15 tbr, 90k tbn\n",
       1280, 720, 15, std::nullopt, "h264"},
  };
  for (auto& c : cases) {
    auto s = video::parse_stream_info(c.text);
    EXPECT_EQ(s.width, c.w) << c.text;
    EXPECT_EQ(s.height, c.h) << c.text;
    EXPECT_DOUBLE_EQ(s.fps, c.fps) << c.text;
    EXPECT_EQ(s.duration_secs, c.dur) << c.text;
    EXPECT_EQ(s.codec, c.codec) << c.text;
  }
  EXPECT_EQ(dump_json(video::stream_info_json(video::parse_stream_info(kVideoLine))),
            R"({"width":1920,"height":1080,"fps":25.0,"durationSecs":null,"isLive":true,"codec":"h264"})");
}

// Status codes are whole numbers in ffmpeg's text, never digits of a port or a time-out.
TEST(VideoProbe, AdviceReadsStatusCodesAsWholeNumbers) {
  struct Case {
    const char* text;
    const char* advice;  // nullptr: no advice
  } cases[] = {
      {"Connection to tcp://127.0.0.1:40437?timeout=30000000 failed: Connection refused",
       "对方拒绝连接：IP 或端口不对，或者摄像头没开 RTSP"},
      {"method DESCRIBE failed: 404 Not Found", "地址里的路径不对，查一下摄像头或录像机说明书里的 RTSP 地址格式"},
      {"rtsp://***@10.0.0.2:14618/live: method SETUP failed: 461 Unsupported transport", "摄像头不支持这种传输方式"},
      {"rtsp://***@10.0.0.2:34010/live: Invalid data found when processing input", nullptr},
  };
  for (auto& c : cases) {
    auto advice = video::explain_stream_error(c.text);
    if (c.advice)
      EXPECT_EQ(advice.value_or("(none)"), c.advice) << c.text;
    else
      EXPECT_FALSE(advice) << c.text;
  }
}

// Debian's ffmpeg against a camera that refuses in different ways: the advice, and how often
// ffmpeg was started (461 and reasons without advice get a second try over UDP).
TEST(VideoProbe, RefusalsOfARealRtspServer) {
  FakeRuntime fr;
  set_ffmpeg_setting(fr.rt, "/usr/bin/ffmpeg");
  lib::HeadlessApp app;
  struct Case {
    std::string status;
    int attempts;
    std::string expect;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {"401", 1, i18n::tr("读不到视频流：{why}", {{"why", *video::explain_stream_error("401")}})},
      {"404", 1, i18n::tr("读不到视频流：{why}", {{"why", *video::explain_stream_error("404")}})},
      {"refused", 0, "读不到视频流：对方拒绝连接：IP 或端口不对，或者摄像头没开 RTSP"},
      {"461", 2, "读不到视频流：摄像头不支持这种传输方式"},
      {"500", 2, "读不到视频流：[rtsp @ …"},
      {"silent", 2, "读不到视频流：rtsp://***@127.0.0.1:…"},
  };
  std::vector<std::unique_ptr<RtspStub>> stubs;
  std::vector<std::future<Result<video::StreamInfo>>> runs;
  for (auto& c : cases) {
    // "refused": a port nobody listens on.
    stubs.push_back(c.status == "refused" ? nullptr : std::make_unique<RtspStub>(fr.dir(), c.status));
    std::string url = stubs.back() ? stubs.back()->url("admin:secret")
                                   : "rtsp://admin:secret@127.0.0.1:" + std::to_string(free_port()) + "/live";
    runs.push_back(std::async(std::launch::async, [&, url] { return video::probe_stream_url(app, fr.rt, url); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    auto r = runs[i].get();
    ASSERT_FALSE(r) << c.status;
    std::string text = r.error().cause;
    if (c.expect.ends_with("…"))
      EXPECT_TRUE(text.starts_with(c.expect.substr(0, c.expect.size() - 3))) << c.status << ": " << text;
    else
      EXPECT_EQ(text, c.expect) << c.status;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    if (stubs[i]) {
      EXPECT_EQ(stubs[i]->attempts(), c.attempts) << c.status;
    }
  }
}

TEST(VideoProbe, UdpIsRememberedUntilTcpWorksAgain) {
  FakeRuntime fr;
  lib::HeadlessApp app;
  // A capture (it asks for "-progress pipe:1") gets frames over UDP only; a probe sees the video
  // over UDP and a 461 over TCP.
  json rules = {{"rules",
                 {{{"match", {"pipe:1", "-rtsp_transport", "udp"}}, {"frames", frame_files(fr.dir() / "src", 2)}},
                  {{"match", {"pipe:1"}}, {"stderr", "461 Unsupported Transport\n"}, {"exit", 1}},
                  {{"match", {"-rtsp_transport", "udp"}}, {"stderr", kVideoLine}, {"exit", 1}},
                  {{"stderr", "[rtsp @ 0x1] method SETUP failed: 461 Unsupported Transport\n"}, {"exit", 1}}}}};
  auto ff = fr.install_tool("ffmpeg", rules, fr.dir() / "ff");
  set_ffmpeg_setting(fr.rt, ff.string());
  const std::string url = "rtsp://127.0.0.1:9/cam-b";
  auto r = video::probe_stream_url(app, fr.rt, "  " + url + "\t");
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->width, 1920u);
  EXPECT_TRUE(video::udp_stream_urls::contains(url)) << "stored trimmed";
  auto calls = FakeRuntime::calls(ff);
  ASSERT_EQ(calls.size(), 3u);  // -version, tcp, udp
  EXPECT_EQ(calls[1], json::array({"-hide_banner", "-rtsp_transport", "tcp", "-timeout", "8000000", "-i", url}));
  EXPECT_EQ(calls[2][2], "udp");

  // The next capture of that address goes over UDP at once.
  auto project = images::create_project_dir(fr.dir(), "proj", "detect").value();
  video::Extractor extractor;
  auto captured = video::capture_stream(
      project, fr.rt, extractor, {url, 1, 0, 0, false}, [](auto, auto, auto, auto, auto) {},
      [](const std::vector<int64_t>&, const std::string&) {}, {});
  ASSERT_TRUE(captured) << captured.error().cause;
  EXPECT_EQ(captured->added, 2u);
  calls = FakeRuntime::calls(ff);
  ASSERT_EQ(calls.size(), 4u);
  auto transport = std::find(calls[3].begin(), calls[3].end(), "-rtsp_transport");
  ASSERT_NE(transport, calls[3].end());
  EXPECT_EQ(*(transport + 1), "udp");

  fr.install_tool("ffmpeg", {{"rules", {{{"stderr", kVideoLine}, {"exit", 1}}}}}, fr.dir() / "ff");
  ASSERT_TRUE(video::probe_stream_url(app, fr.rt, url));
  EXPECT_FALSE(video::udp_stream_urls::contains(url)) << "a TCP success forgets it";
}

TEST(VideoProbe, HangsAreKilledAndLooseBytesDoNotHideTheVideo) {
  FakeRuntime fr;
  lib::HeadlessApp app;
  auto ff = fr.install_tool("ffmpeg",
                            {{"rules",
                              {{{"match", {"hang-video"}}, {"stderr", kVideoLine}, {"hang", true}},
                               {{"match", {"hang-quiet"}}, {"stderr", "still connecting\n"}, {"hang", true}},
                               {{"match", {"bytes"}},
                                {"stderr_hex", "ff fe 0a 20 20 53 74 72 65 61 6d 3a 20 56 69 64 65 6f 3a 20 6d 6a 70 65 67 2c 20 36 34 30 78 34 38 30 2c 20 32 35 20 66 70 73 0a"},
                                {"exit", 1}},
                               {{"match", {"junk"}}, {"stderr_hex", "ff fe fd 0a"}, {"exit", 1}}}}},
                            fr.dir() / "ff");
  set_ffmpeg_setting(fr.rt, ff.string());
  // Long enough for a loaded machine to start the fake and let it print; the silent one is cut short.
  video::ProbeTiming patient{100, std::chrono::milliseconds(100)}, quick{3, std::chrono::milliseconds(100)};

  auto ok = video::probe_stream_url(app, fr.rt, "http://127.0.0.1:9/hang-video", patient);
  ASSERT_TRUE(ok) << ok.error().cause;
  EXPECT_EQ(ok->codec, "h264");

  auto quiet = video::probe_stream_url(app, fr.rt, "rtsp://127.0.0.1:9/hang-quiet", quick);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().cause, i18n::tr("连接超时：等了十几秒没收到画面。确认 IP、端口（RTSP 一般是 554）、账号密码都对，这台电脑和摄像头在同一个网络里；可以先用 VLC 打开同一个地址试试"));

  auto bytes = video::probe_stream_url(app, fr.rt, "http://127.0.0.1:9/bytes", patient);
  ASSERT_TRUE(bytes) << bytes.error().cause;
  EXPECT_EQ(bytes->width, 640u);
  EXPECT_EQ(bytes->fps, 25);

  auto junk = video::probe_stream_url(app, fr.rt, "http://127.0.0.1:9/junk", patient);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().cause, "读不到视频流：\uFFFD\uFFFD\uFFFD");
}

TEST(VideoProbe, AnAddressWithoutSchemeRunsNoFfmpeg) {
  FakeRuntime fr;
  lib::HeadlessApp app;
  auto ff = fr.install_tool("ffmpeg", json::object(), fr.dir() / "ff");
  set_ffmpeg_setting(fr.rt, ff.string());
  for (const char* url : {"192.168.1.64", "  ", "/home/me/clip.mp4"}) {
    auto r = video::probe_stream_url(app, fr.rt, url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "请填写视频流地址（rtsp:// 或 http(s):// 开头）");
  }
  EXPECT_TRUE(FakeRuntime::calls(ff).empty());
}

TEST(VideoProbe, StartFailureIsReported) {
  FakeRuntime fr;
  lib::HeadlessApp app;
  auto ff = fr.dir() / "ff/ffmpeg";
  write_text(ff, "not a program", 0644);  // a regular file that cannot be executed
  set_ffmpeg_setting(fr.rt, ff.string());
  auto r = video::probe_stream_url(app, fr.rt, "http://127.0.0.1:9/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cause.starts_with("读不到视频流：无法启动 ffmpeg：")) << r.error().cause;
}

}  // namespace video_probe_test
