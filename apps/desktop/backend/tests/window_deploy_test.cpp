// The Deploy page in the real window with the fake worker: a live test on a local video shows the
// model's boxes, adds a snapshot to the dataset and stops; the model is exported in two formats; a
// service package is built and opened; a field data folder is imported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "image_fixtures.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "video_fixtures.hpp"
#include "window_steps.hpp"

namespace window_deploy_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

TEST(WindowDeploy, LiveTestSnapshotExportServicePackageAndFieldData) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  f.scenario(sorted_json::parse(R"({"live": [{"job_opts": {"loop": true, "snapshot_first": true}}, {"default": true}]})"));
  testkit::write_text(f.site() / "cv2/__init__.py", "");
  f.install_tool("uv");  // OpenVINO, ticked by default, is installed on first use
  // The program runs from a folder of its own, beside a copy of the worker's service templates.
  const fs::path app = f.dir() / "app";
  fs::create_directories(app / "worker/tloom_worker");
  std::error_code ec;
  fs::create_hard_link(TAGLOOM_APP_PATH, app / "tagloom", ec);
  if (ec) fs::copy_file(TAGLOOM_APP_PATH, app / "tagloom");
  for (auto* d : {"service", "service-i18n"})
    fs::copy(fs::path(TAGLOOM_SOURCE_DIR) / "worker" / d, app / "worker" / d, fs::copy_options::recursive);
  // Opening the package ends at xdg-open when no file manager answers on the bus.
  const fs::path revealed = f.dir() / "revealed.txt";
  testkit::write_text(f.tools() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + revealed.string() + "'\n", 0755);
  AppWindow::Options o;
  o.env = {{"PATH", f.tools().string() + ":/usr/bin:/bin"}};
  o.program = (app / "tagloom").string();
  AppWindow w(o);
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"python", f.install_python().string()}}}});
  const fs::path folder =
      ok(w, "create_project", {{"parent", w.home().string()}, {"name", "gate"}, {"task", "detect"}})["path"]
          .get<std::string>();
  ok(w, "add_label", {{"name", "cat"}, {"color", "#e5534b"}});
  {
    auto db = support::Db::open(folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
                           "VALUES ('r1', 'ultralytics', 'detect', 'done', '{\"classes\":[\"cat\"]}', 0.61, 0)"));
  }
  testkit::write_text(folder / "runs/r1/best.pt", "weights");
  const fs::path video = testkit::make_clip(f.dir() / "clips" / "gate.mp4", 2.0, 10, "160x120");

  w.reload();
  ASSERT_TRUE(w.wait_for("[data-nav=\"deploy\"]:not([disabled])", 15s));
  click_settled(w, "[data-nav=\"deploy\"]");
  ASSERT_TRUE(w.wait_for("[data-testid=\"live-test\"]", 15s)) << text_of(w, "body");

  // The live test on the video: the boxes come in the label's colour.
  ASSERT_TRUE(w.click_until("[data-testid=\"live-kind\"] .ant-segmented-item:last-child", "return !!document.querySelector('[data-testid=\"live-file\"]')", 20s));
  w.type("[data-testid=\"live-file\"]", video.string());
  ASSERT_TRUE(w.click_until("[data-testid=\"live-start\"]:not([disabled])",
                            "return !!document.querySelector('[data-testid=\"live-stop\"]')", 30s))
      << text_of(w, "[data-testid=\"live-test\"]");
  ASSERT_TRUE(w.wait_until("return /cat 1/.test(document.querySelector('[data-testid=\"live-stat\"]')?.innerText ?? '')",
                           60s))
      << text_of(w, "[data-testid=\"live-test\"]");
  EXPECT_TRUE(w.wait_until(R"JS(
      const c = document.querySelector('[data-testid="live-canvas"]');
      if (!c || c.width === 0) return false;
      const k = c.width / 160;
      const row = c.getContext('2d').getImageData(Math.round(40 * k) - 3, Math.round(60 * k), 7, 1).data;
      for (let x = 0; x < 7; x++)
        if (Math.abs(row[x * 4] - 0xe5) <= 8 && Math.abs(row[x * 4 + 1] - 0x53) <= 8 && Math.abs(row[x * 4 + 2] - 0x4b) <= 8)
          return true;
      return false;)JS",
                           20s));
  w.screenshot("deploy-live");
  // Every message shown is kept: under load the snapshot's lasts less than the wait between two
  // looks at the page, and a second press only brings "a duplicate".
  w.js(R"JS(
      window.__messages = [];
      const seen = () => document.querySelectorAll('.ant-message-notice').forEach(n => {
        if (!window.__messages.includes(n.innerText)) window.__messages.push(n.innerText);
      });
      new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});)JS");
  ASSERT_TRUE(w.click_until("[data-testid=\"live-snapshot\"]:not([disabled])",
                            "return window.__messages.some(m => m.includes('已加入数据集（未标注）'))", 30s))
      << text_of(w, "body") << "\n" << w.js("return window.__messages").dump();
  EXPECT_EQ(ok(w, "list_image_ids", {{"status", nullptr}}).size(), 1u);
  ASSERT_TRUE(w.click_until("[data-testid=\"live-stop\"]", "return !!document.querySelector('[data-testid=\"live-start\"]')",
                            30s));
  EXPECT_FALSE(fs::exists(folder / ".cache/live.json"));

  // Two formats into a new folder under the chosen parent.
  const fs::path parent = w.home() / "out";
  ASSERT_TRUE(w.click_text_until("导出模型", "return !!document.querySelector('[data-testid=\"export-panel\"]')", 20s));
  w.type("[data-testid=\"export-parent\"]", parent.string());
  // Pressed once: a second export would find the first one's folder taken and clear its results.
  ASSERT_TRUE(press_once_until(
      w, "[data-testid=\"export-run\"]",
      "return !!document.querySelector('[data-testid=\"export-run\"].ant-btn-loading, [data-testid=\"export-error\"]')",
      "return !!document.querySelector('[data-testid=\"export-results\"]')", 60s))
      << text_of(w, "[data-testid=\"export-panel\"]");
  EXPECT_EQ(w.js("return document.querySelectorAll('[data-testid=\"export-results\"] .ant-tag-success').length"), 2);
  ASSERT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  const fs::path exported = fs::directory_iterator(parent)->path();
  EXPECT_TRUE(fs::exists(exported / "model.onnx"));
  EXPECT_FALSE(fs::exists(exported / ".export.json"));

  // The service package, opened from its dialog.
  ASSERT_TRUE(w.click_text_until("推理服务包", "return !!document.querySelector('[data-testid=\"service-panel\"]')", 20s));
  w.type("[data-testid=\"stream-url-0\"]", "rtsp://admin:pw@127.0.0.1:554/live");
  ASSERT_TRUE(press_once_until(w, "[data-testid=\"service-build\"]",
                               "return !!document.querySelector('[data-testid=\"service-build\"].ant-btn-loading')",
                               "return !!document.querySelector('[data-testid=\"service-done\"]')", 60s))
      << text_of(w, "[data-testid=\"service-panel\"]");
  const std::string built = text_of(w, "[data-testid=\"service-done\"] div");
  EXPECT_TRUE(fs::exists(fs::path(built) / "config.json")) << built;
  EXPECT_TRUE(fs::exists(fs::path(built) / "run.sh")) << built;
  ASSERT_TRUE(w.click_until(".ant-modal-confirm-btns .ant-btn-primary",
                            "return !document.querySelector('[data-testid=\"service-done\"]')", 20s));
  // The stand-in's file exists from the moment its shell opens it, before the line is written.
  std::string shown;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    std::ifstream in(revealed);
    if (std::getline(in, shown) && !in.eof()) break;
    shown.clear();
  }
  EXPECT_EQ(shown, built);
  EXPECT_EQ(w.js("return localStorage.getItem('tloom.serviceForm').includes('pw@')"), false);

  // The field data folder comes back as new images.
  const fs::path reflux = f.dir() / "package/reflux";
  fs::create_directories(reflux);
  for (int i = 0; i < 2; ++i)
    testkit::write_file(reflux / ("f" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(64 + 16 * i, 48, 4), 64 + 16 * i, 48));
  ASSERT_TRUE(w.click_text_until("现场回流", "return !!document.querySelector('[data-testid=\"reflux-panel\"]')", 20s));
  w.add_dialog_answer(reflux.string());
  ASSERT_TRUE(w.click_until("[data-testid=\"reflux-import\"]",
                            "return document.body.innerText.includes('导入 2 张，跳过重复 0 张')", 60s))
      << text_of(w, "[data-testid=\"reflux-panel\"]");
  EXPECT_EQ(ok(w, "list_image_ids", {{"status", nullptr}}).size(), 3u);
  w.screenshot("deploy-reflux");
}

}  // namespace window_deploy_test
