#include <gtest/gtest.h>

#include <unistd.h>

#include "support/stream_url.hpp"
#include "video/capture.hpp"
#include "video/ffmpeg.hpp"
#include "video_fixtures.hpp"

namespace video_ffmpeg_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

TEST(VideoStreamUrl, MaskHidesTheUserInfoOfTheAuthority) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtsp://admin:p@ss@cam/live", "rtsp://***@cam/live"},
      {"rtsp://admin:pw@192.168.1.64:554/Streaming/101", "rtsp://***@192.168.1.64:554/Streaming/101"},
      {"rtsp://cam/live", "rtsp://cam/live"},
      {"http://cam/a@b/live", "http://cam/a@b/live"},  // an "@" of the path is no user-info
      {"http://cam?u=a@b", "http://cam?u=a@b"},
      {"http://cam#a@b", "http://cam#a@b"},
      {"user@cam/live", "user@cam/live"},  // no "://"
      {"rtsp://@cam", "rtsp://***@cam"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(mask_stream_url(c.in), c.out) << c.in;
  EXPECT_EQ(stream_url_user_info("rtsp://admin:p@ss@cam/live"), "admin:p@ss");
}

TEST(VideoFfmpeg, TailsNeverHoldTheUserInfo) {
  std::string text = "rtsp://admin:pw@cam/live: Server returned 401\nagain admin:pw here";
  EXPECT_EQ(video::hide_user_info(text, "rtsp://admin:pw@cam/live"),
            "rtsp://***@cam/live: Server returned 401\nagain *** here");
  EXPECT_EQ(video::hide_user_info(text, "rtsp://cam/live"), text);
}

TEST(VideoFfmpeg, LookupOrder) {
  FakeRuntime fr;
  auto env_bin = video::fs::path(fr.rt.local_dir) / "bin";
  auto tools = fr.tools();
  // Nothing anywhere on a PATH of our own.
  EnvVar path("PATH", (fr.dir() / "p1").string() + "::" + (fr.dir() / "p2").string());
  auto cands = video::ffmpeg_candidates(fr.rt);
  ASSERT_EQ(cands.size(), 3u) << "the empty PATH entry is not the current folder";
  EXPECT_EQ(cands[0], env_bin / "ffmpeg");
  EXPECT_EQ(cands[1], fr.dir() / "p1/ffmpeg");
  EXPECT_EQ(cands[2], fr.dir() / "p2/ffmpeg");

  auto on_path = fr.install_tool("ffmpeg", json::object(), fr.dir() / "p2");
  auto found = [&] { return video::locate_ffmpeg(fr.rt, {}, {}); };
  EXPECT_EQ(found().value(), on_path);
  auto managed = fr.install_tool("ffmpeg", json::object(), env_bin);
  EXPECT_EQ(found().value(), managed) << "<envRoot>/bin comes before PATH";
  fs::create_directories(fr.dir() / "p1/ffmpeg");
  EXPECT_EQ(found().value(), managed) << "a folder named ffmpeg does not count";

  auto custom = fr.install_tool("ffmpeg", json::object(), fr.dir() / "custom");
  struct Case {
    std::optional<std::string> setting;
    fs::path expect;
  } cases[] = {
      {(fr.dir() / "custom").string(), custom},           // a folder gets "ffmpeg" joined
      {custom.string(), custom},                          // a file
      {"   ", managed},                                   // blank: ignored
      {(fr.dir() / "missing/ffmpeg").string(), managed},  // missing: passed over
      {std::nullopt, managed},
  };
  for (auto& c : cases) {
    set_ffmpeg_setting(fr.rt, c.setting);
    EXPECT_EQ(found().value(), c.expect) << c.setting.value_or("(unset)");
  }

  // An envRoot setting moves the managed place.
  auto s = lib::load_settings(fr.rt.roaming_dir);
  s.env_root = (fr.dir() / "root").string();
  ASSERT_TRUE(lib::store_settings(fr.rt, s));
  EXPECT_EQ(video::ffmpeg_candidates(fr.rt)[0], fr.dir() / "root/bin/ffmpeg");
}

TEST(VideoFfmpeg, MajorVersionParsing) {
  struct Case {
    const char* out;
    uint32_t major;
  } cases[] = {
      {"ffmpeg version 7.1-essentials_build-www.gyan.dev Copyright", 7},
      {"ffmpeg version n6.1.1 Copyright", 6},
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright", 5},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1", 4},
      {"ffmpeg version N-118000-g0123abc", 99},
      {"ffmpeg version 2024-03-01-git", 2024},
      {"ffmpeg version 99999999999", 99},
      {"ffmpeg version ", 99},
      {"not ffmpeg at all", 99},
      {"", 99},
  };
  for (auto& c : cases) EXPECT_EQ(video::parse_ffmpeg_major(c.out), c.major) << c.out;
}

TEST(VideoFfmpeg, StreamInputOptionsByVersionAndScheme) {
  FakeRuntime fr;
  auto v6 = fr.install_tool("ffmpeg", {{"version", "ffmpeg version 6.1.1 x"}}, fr.dir() / "v6");
  auto v4 = fr.install_tool("ffmpeg", {{"version", "ffmpeg version 4.4.2-0ubuntu"}}, fr.dir() / "v4");
  auto dev = fr.install_tool("ffmpeg", {{"version", "ffmpeg version N-118000-g0123abc"}}, fr.dir() / "dev");
  auto opts = [](const fs::path& ff, const std::string& url, bool udp) {
    ProcessBuilder b("x");
    video::add_stream_input_options(b, ff, url, 8'000'000, udp);
    std::string s;
    for (auto& a : b.args) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  struct Case {
    fs::path ff;
    const char* url;
    bool udp;
    const char* expect;
  } cases[] = {
      {v6, "rtsp://cam/live", false, "-rtsp_transport tcp -timeout 8000000"},
      {v6, "rtsp://cam/live", true, "-rtsp_transport udp -timeout 8000000"},
      {v6, "rtsps://cam/live", false, "-rtsp_transport tcp -timeout 8000000"},
      {v4, "rtsp://cam/live", false, "-rtsp_transport tcp -stimeout 8000000"},
      {dev, "rtsp://cam/live", false, "-rtsp_transport tcp -timeout 8000000"},
      {v6, "RTSP://cam/live", true, "-rw_timeout 8000000"},
      {v6, "http://cam/live.flv", true, "-rw_timeout 8000000"},
  };
  for (auto& c : cases) EXPECT_EQ(opts(c.ff, c.url, c.udp), c.expect) << c.url;

  // "-version" runs once per path while the path stays the same, and again after a change.
  auto version_calls = [](const fs::path& ff) {
    int n = 0;
    for (auto& c : FakeRuntime::calls(ff)) n += c == json::array({"-version"});
    return n;
  };
  EXPECT_EQ(version_calls(v6), 1);
  EXPECT_EQ(version_calls(v4), 1);
  EXPECT_EQ(version_calls(dev), 1);
  opts(dev, "rtsp://other/live", false);
  EXPECT_EQ(version_calls(dev), 1) << "the last path asked is remembered";
  opts(v6, "rtsp://cam/live", false);
  EXPECT_EQ(version_calls(v6), 2) << "one entry: another path replaced it";
  opts(v6, "http://cam/live", false);
  EXPECT_EQ(version_calls(v6), 2) << "other schemes never ask";
}

TEST(VideoFfmpeg, UdpListKeepsOneEntryPerExactAddress) {
  namespace u = video::udp_stream_urls;
  u::add("rtsp://udp-test/a");
  u::add("rtsp://udp-test/a");
  EXPECT_TRUE(u::contains("rtsp://udp-test/a"));
  EXPECT_FALSE(u::contains("rtsp://udp-test/a "));
  u::remove("rtsp://udp-test/a");
  EXPECT_FALSE(u::contains("rtsp://udp-test/a"));
}

TEST(VideoFfmpeg, TextRules) {
  for (const char* text : {"a\n\n   \nb", "a\r\n\r\n \t\r\nb\r\n"}) {
    auto lines = video::non_blank_lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b");
  }
  EXPECT_EQ(video::non_blank_lines("\u3000\n  x  ")[0], "  x  ") << "kept untrimmed; U+3000 counts as blank";
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n" + (i % 3 == 0 ? "  \n" : "");
  EXPECT_EQ(video::last_lines(ten, 4, "\n"), "line 7\nline 8\nline 9\nline 10");
  EXPECT_EQ(video::last_lines("", 4, "\n"), "");

  struct Dur {
    const char* text;
    std::optional<double> secs;
  } durs[] = {
      {"  Duration: 00:01:02.50, start: 0.000000, bitrate: 1205 kb/s", 62.5},
      {"Duration: 00:10:00.00", 600},
      {"Duration: N/A, start: 0", std::nullopt},
      {"Duration: 01:02, x", std::nullopt},
      {"Duration: 00:0x:01.00, x", std::nullopt},
      {"no duration", std::nullopt},
  };
  for (auto& d : durs) EXPECT_EQ(video::parse_duration(d.text), d.secs) << d.text;

  struct Frame {
    const char* line;
    std::optional<uint64_t> n;
  } frames[] = {{"frame=12", 12},  {"  frame= 7 \r", 7}, {"frame=+3", 3},   {"frame=", std::nullopt},
                {"frame=1a", std::nullopt}, {"frame=-1", std::nullopt}, {"fps=25", std::nullopt},
                {"frame=99999999999999999999", std::nullopt}};
  for (auto& f : frames) EXPECT_EQ(video::parse_frame_line(f.line), f.n) << f.line;

  struct Rate {
    double every;
    const char* text;
  } rates[] = {{1, "1"}, {2, "0.5"}, {3, "0.3333333333333333"}, {0.5, "2"}, {0.25, "4"}, {0, "1"}, {-4, "1"},
               {std::nan(""), "1"}, {0.125, "8"}};
  for (auto& r : rates) EXPECT_EQ(video::number_text(video::frame_rate(r.every)), r.text) << r.every;
}

TEST(VideoFfmpeg, StderrIsDecodedLossilyAndCapped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string bytes = "Input #0\n  Stream #0:0: Video: h264 \xff\xfe, 1920x1080\n";
  std::thread w([&] {
    (void)!::write(p[1], bytes.data(), bytes.size());
    std::string filler(5u << 20, 'x');  // more than is kept
    (void)!::write(p[1], filler.data(), filler.size());
    (void)!::write(p[1], "\nlast line\n", 11);
    ::close(p[1]);
  });
  video::SharedText text;
  video::read_child_stderr(text, p[0]);
  w.join();
  ::close(p[0]);
  auto t = text.get();
  EXPECT_LE(t.size(), 4u << 20);
  EXPECT_TRUE(t.ends_with("\nlast line\n"));

  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  (void)!::write(q[1], bytes.data(), bytes.size());
  ::close(q[1]);
  video::read_child_stderr(text, q[0]);
  ::close(q[0]);
  EXPECT_EQ(text.get(), "Input #0\n  Stream #0:0: Video: h264 \uFFFD\uFFFD, 1920x1080\n");
}

TEST(VideoCapture, HostLabels) {
  struct Case {
    const char* url;
    const char* label;
  } cases[] = {
      {"rtsp://192.168.1.64:554/Streaming/Channels/101", "192.168.1.64"},
      {"rtsp://admin:p@ss@192.168.1.64:554/live", "192.168.1.64"},
      {"http://[::1]:8080/live.ts", "-"},
      {"rtsp:///live", "stream"},
      {"rtsp://摄像头.local/live", "---.local"},
      {"http://cam_01/live", "cam-01"},
  };
  for (auto& c : cases) EXPECT_EQ(video::host_label(c.url), c.label) << c.url;
}

}  // namespace video_ffmpeg_test
