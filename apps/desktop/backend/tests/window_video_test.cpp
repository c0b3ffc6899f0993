// Frames from a video file and from a live stream in the real window, with Debian's ffmpeg: the
// video dialog's progress and summary and the frames in the grid; the stream dialog's connection
// test, a capture that fills the strip, is minimised to the floating panel and stopped there; and
// a batch with two unreadable videos among good ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "support/fs_util.hpp"
#include "window_steps.hpp"
#include "video_fixtures.hpp"

namespace window_video_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// "更多导入" → the entry, until `opened` holds.
bool more_import(AppWindow& w, const std::string& entry, const std::string& opened) {
  return testkit::choose_from_menu(w, "[data-menu=\"more\"]", entry, opened);
}

// Remembers the first text that matched each pattern in the document, so a stage or a message
// that passes quickly is still seen: seen(w, pattern) afterwards.
void watch(AppWindow& w, const std::vector<std::string>& patterns) {
  w.js(R"JS(
    window.__seen = {};
    const patterns = arguments[0];
    const look = () => {
      const t = document.body.innerText;
      for (const p of patterns) {
        const m = !(p in window.__seen) && new RegExp(p).exec(t);
        if (m) window.__seen[p] = m[0];
      }
    };
    window.__seenObserver?.disconnect();
    window.__seenObserver = new MutationObserver(look);
    window.__seenObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
    look();
  )JS",
       sorted_json::array({sorted_json(patterns)}));
}
bool seen(AppWindow& w, const std::string& pattern, std::chrono::milliseconds timeout = 0ms) {
  return w.wait_until("return arguments[0] in window.__seen", timeout, sorted_json::array({pattern}));
}

// A field is set by deleting its text and typing: a WebDriver clear would bypass the page's own
// state (a number field puts its default back, a text field keeps its old text).
void set_field(AppWindow& w, const std::string& css, const std::string& value) {
  constexpr const char* kBackspace = "\xEE\x80\x83";  // U+E003; the keys go in at the text's end
  auto old = w.js("return document.querySelector(arguments[0]).value.length", sorted_json::array({css}));
  std::string keys;
  for (int i = 0; i < old.get<int>() + 2; ++i) keys += kBackspace;
  w.type(css, keys + value, false);
}

bool body_matches(AppWindow& w, const std::string& pattern, std::chrono::milliseconds timeout) {
  return w.wait_until("return new RegExp(arguments[0]).test(document.body.innerText)", timeout,
                      sorted_json::array({pattern}));
}

}  // namespace

TEST(WindowVideo, FramesFromAClipAndACapturedStream) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir work;
  auto clip = testkit::make_clip(work / "clip.mp4", 3, 10, "160x120");
  AppWindow::Options o;
  o.env["PATH"] = "/usr/bin:/bin";  // Debian's ffmpeg, never a download
  AppWindow w(o);
  w.set_ui_language("zh");
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok(w, "create_project", {{"parent", parent.string()}, {"name", "video"}, {"task", "detect"}});
  w.reload();
  ASSERT_TRUE(w.wait_for(".page[data-page=\"data\"]", 15s)) << text_of(w, "body");

  // A video file: every 0.5 s of a 3 s clip.
  w.add_dialog_answer(sorted_json::array({clip.string()}));
  ASSERT_TRUE(more_import(w, "导入视频（抽帧）",
                          "return document.body.innerText.includes('选了 1 个视频，按下面的设置抽成图片导入项目。')"))
      << text_of(w, "body");
  set_field(w, "[data-field=\"videoEvery\"]", "0.5");
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-field=\"videoEvery\"]').value === '0.5'", 5s))
      << w.js("const e = document.querySelector('[data-field=\"videoEvery\"]'); return [e.tagName, e.value]").dump();
  const std::string summary = "从 1 个视频抽出 \\d+ 帧：新增 \\d+ 张";
  watch(w, {"正在处理视频", "正在抽帧：clip\\.mp4（1/1）", summary});
  // A click while the dialog still settles can miss; the settings leave once it is taken.
  ASSERT_TRUE(w.click_text_until(
      "开始抽帧", "return !document.body.innerText.includes('选了 1 个视频，按下面的设置抽成图片导入项目。')", 30s))
      << text_of(w, "body");
  ASSERT_TRUE(seen(w, summary, 90s)) << text_of(w, "body");
  EXPECT_TRUE(seen(w, "正在处理视频")) << "the progress dialog";
  EXPECT_TRUE(seen(w, "正在抽帧：clip\\.mp4（1/1）")) << "the extraction's progress line";
  w.screenshot("window-video-summary");
  auto listed = ok(w, "list_images", {{"status", nullptr}, {"offset", 0}, {"limit", 100}});
  const int frames = listed["total"].get<int>();
  EXPECT_GE(frames, 6);
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.thumb').length === arguments[0]", 30s,
                           sorted_json::array({frames})))
      << text_of(w, ".page[data-page=data]");
  auto folders_named = [&](const std::string& prefix) {
    int n = 0;
    for (auto& e : fs::directory_iterator(parent / "video" / "images"))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  };
  EXPECT_EQ(folders_named("video_clip_"), 1) << "the clip's frames have a folder of their own";
  EXPECT_FALSE(w.wait_for(".ant-modal-confirm", 0ms)) << "no failure list: " << text_of(w, ".ant-modal-confirm");

  // A live stream: test the connection, capture, minimise, stop from the floating panel.
  // Another pattern than the clip's, or every captured frame would be a duplicate of its frames.
  auto live_clip = work / "live.mp4";
  auto made = run_captured(ProcessBuilder("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                              "testsrc2=duration=4:size=160x120:rate=10", "-pix_fmt",
                                                              "yuv420p", live_clip.string()}));
  ASSERT_TRUE(made && made->status.success());
  testkit::LiveStream probed(live_clip), captured(live_clip);
  ASSERT_TRUE(more_import(w, "从视频流抽帧（RTSP / 直播 / 回放）", "return !!document.querySelector('[data-field=\"streamUrl\"]')"))
      << text_of(w, "body");
  set_field(w, "[data-field=\"streamUrl\"]", probed.url);
  press(w, "[data-act=\"probe\"]");
  ASSERT_TRUE(w.wait_for("[data-probe=\"line\"]", 60s)) << text_of(w, ".ant-modal-wrap:not([style*=none])");
  std::string line = text_of(w, "[data-probe=\"line\"]");
  EXPECT_TRUE(std::regex_match(line, std::regex("✓ 160×120 · h264 · \\d+ fps · 直播流（无限，需设上限）"))) << line;

  set_field(w, "[data-field=\"streamUrl\"]", captured.url);
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-field=\"streamUrl\"]').value === arguments[0]", 5s,
                           sorted_json::array({captured.url})));
  set_field(w, "[data-field=\"streamEvery\"]", "0.5");
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-field=\"streamEvery\"]').value === '0.5'", 5s))
      << w.js("const e = document.querySelector('[data-field=\"streamEvery\"]'); return [e.tagName, e.value]").dump();
  ASSERT_TRUE(w.click_text_until("开始采集", "return document.body.innerText.includes('正在采集视频流')", 30s))
      << text_of(w, "body");
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.stream-strip img').length >= 2 && "
                           "!!document.querySelector('.stream-strip img.newest')",
                           90s))
      << text_of(w, "[data-video=\"progress\"]");
  EXPECT_TRUE(body_matches(w, "保存到项目 images/stream_", 10s)) << text_of(w, "[data-video=\"progress\"]");
  w.screenshot("window-stream-capture");

  press(w, "[data-act=\"minimise\"]");
  ASSERT_TRUE(w.wait_for("[data-video=\"float\"]", 10s));
  EXPECT_TRUE(body_matches(w, "采集中 · 已抽 \\d+ 帧", 30s)) << text_of(w, "[data-video=\"float\"]");
  w.screenshot("window-stream-float");
  const std::string done = "采集完成：新增 \\d+ 张(，跳过重复 \\d+ 张)?，保存在 images/stream_";
  watch(w, {done});
  press(w, "[data-act=\"stop-float\"]");
  ASSERT_TRUE(seen(w, done, 60s)) << text_of(w, "body");
  EXPECT_TRUE(w.wait_until("return !document.querySelector('[data-video=\"float\"]')", 10s));
  auto after = ok(w, "list_images", {{"status", nullptr}, {"offset", 0}, {"limit", 500}});
  EXPECT_GT(after["total"].get<int>(), frames) << "the captured frames are images of the project";
  EXPECT_EQ(folders_named("stream_127.0.0.1_"), 1);
  EXPECT_TRUE(w.wait_until("return document.querySelectorAll('.thumb').length === arguments[0]", 30s,
                           sorted_json::array({after["total"]})))
      << text_of(w, ".page[data-page=data]");
}

// Four videos, one cut short and one of random bytes: the two good ones are imported, and the
// warning lists the two bad ones by name with a reason a user can act on, not ffmpeg's text.
TEST(WindowVideo, OneBadVideoAmongSeveralIsListedAndTheOthersImport) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir work;
  // Two sizes, or the second clip's frames would be duplicates of the first's.
  auto a = testkit::make_clip(work / "a.mp4", 2, 10, "160x120");
  auto b = testkit::make_clip(work / "b.mp4", 2, 10, "96x64");
  // ffmpeg writes an mp4's index at its end: the first half alone has none.
  std::string whole = read_file(a).value();
  testkit::write_file(work / "cut.mp4", whole.substr(0, whole.size() / 2));
  std::string noise(20000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  testkit::write_file(work / "noise.mp4", noise);
  AppWindow::Options o;
  o.env["PATH"] = "/usr/bin:/bin";
  AppWindow w(o);
  w.set_ui_language("zh");
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok(w, "create_project", {{"parent", parent.string()}, {"name", "video"}, {"task", "detect"}});
  w.reload();
  ASSERT_TRUE(w.wait_for(".page[data-page=\"data\"]", 15s)) << text_of(w, "body");

  w.add_dialog_answer(sorted_json::array({a.string(), (work / "cut.mp4").string(), b.string(),
                                          (work / "noise.mp4").string()}));
  ASSERT_TRUE(more_import(w, "导入视频（抽帧）",
                          "return document.body.innerText.includes('选了 4 个视频，按下面的设置抽成图片导入项目。')"))
      << text_of(w, "body");
  ASSERT_TRUE(w.click_text_until(
      "开始抽帧", "return !document.body.innerText.includes('选了 4 个视频，按下面的设置抽成图片导入项目。')", 30s))
      << text_of(w, "body");
  ASSERT_TRUE(w.wait_for(".ant-modal-confirm .failed-list", 120s)) << text_of(w, "body");
  const std::string title = text_of(w, ".ant-modal-confirm-title");
  EXPECT_TRUE(std::regex_match(title, std::regex("从 4 个视频抽出 \\d+ 帧：新增 \\d+ 张.*，2 个处理失败"))) << title;
  const std::string reason = "这个文件不是能读取的视频（可能损坏或不完整）";
  EXPECT_EQ(text_of(w, ".ant-modal-confirm .failed-list"),
            "抽帧失败（cut.mp4）：" + reason + "\n抽帧失败（noise.mp4）：" + reason);
  w.screenshot("window-video-one-bad");

  auto listed = ok(w, "list_images", {{"status", nullptr}, {"offset", 0}, {"limit", 100}});
  EXPECT_GE(listed["total"].get<int>(), 4) << "both good clips' frames";
  std::vector<std::string> folders;
  for (auto& e : fs::directory_iterator(parent / "video" / "images")) folders.push_back(e.path().filename().string());
  std::sort(folders.begin(), folders.end());
  ASSERT_EQ(folders.size(), 2u) << "no folder is left for a video that failed";
  EXPECT_TRUE(folders[0].starts_with("video_a_")) << folders[0];
  EXPECT_TRUE(folders[1].starts_with("video_b_")) << folders[1];
  for (auto& f : folders) EXPECT_FALSE(fs::is_empty(parent / "video" / "images" / f)) << f;
  EXPECT_TRUE(w.wait_until("return document.querySelectorAll('.thumb').length === arguments[0]", 30s,
                           sorted_json::array({listed["total"]})))
      << text_of(w, ".page[data-page=data]");
}

}  // namespace window_video_test
