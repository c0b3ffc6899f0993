// The Deploy page's live validation in the real window with the real model worker (worker/ at the
// repository root) and Debian's Python: a detector trained by the worker's own training job on
// pictures of shapes watches a clip of a red square; the panel counts it, a snapshot lands in the
// dataset, and the stop gives the start button back.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "window_steps.hpp"

namespace window_real_live_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

const std::string kWorker = std::string(TAGLOOM_SOURCE_DIR) + "/worker";

int python(const std::string& script) {
  std::string cmd = "OMP_NUM_THREADS=2 " + std::string(testkit::kSystemPython) + " -c \"import sys; sys.path[:0] = ['" +
                    kWorker + "', '" + kWorker + "/tests']; " + script + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) std::fputs(buf, stderr);
  return ::pclose(p);
}

}  // namespace

TEST(WindowRealWorker, LiveValidationOfATrainedDetectorOnAClip) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  // The worker tests' own helpers: the job "train" on synth's shapes, and a clip of a red square
  // wandering over noise.
  ASSERT_EQ(python("import trained, shutil; shutil.copy(trained.train_detector('" + (dir / "train").string() +
                   "')[0], '" + (dir / "best.pt").string() + "')"),
            0);
  ASSERT_EQ(python("import clips; clips.shape_clip('" + (dir / "square.mp4").string() + "', 30, fps=25)"), 0);

  const fs::path py = testkit::system_python_in(dir.path());
  AppWindow::Options o;
  o.env = {{"TAGLOOM_OFFLINE", "1"}, {"OMP_NUM_THREADS", "2"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"python", py.string()}}}});
  const fs::path folder =
      ok(w, "create_project", {{"parent", w.home().string()}, {"name", "gate"}, {"task", "detect"}})["path"]
          .get<std::string>();
  ok(w, "add_label", {{"name", "square"}, {"color", "#e5534b"}});
  ok(w, "add_label", {{"name", "disc"}, {"color", "#3b82f6"}});
  {
    auto db = support::Db::open(folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
                           "VALUES ('r1', 'yolo', 'detect', 'done', "
                           "'{\"model\":\"yolox_nano\",\"classes\":[\"square\",\"disc\"]}', 0.9, 0)"));
  }
  fs::create_directories(folder / "runs/r1");
  fs::copy_file(dir / "best.pt", folder / "runs/r1/best.pt");

  w.reload();
  ASSERT_TRUE(w.wait_for("[data-nav=\"deploy\"]:not([disabled])", 15s));
  click_settled(w, "[data-nav=\"deploy\"]");
  ASSERT_TRUE(w.wait_for("[data-testid=\"live-test\"]", 15s)) << text_of(w, "body");
  ASSERT_TRUE(w.click_until("[data-testid=\"live-kind\"] .ant-segmented-item:last-child",
                            "return !!document.querySelector('[data-testid=\"live-file\"]')", 20s));
  w.type("[data-testid=\"live-file\"]", (dir / "square.mp4").string());
  ASSERT_TRUE(w.click_until("[data-testid=\"live-start\"]:not([disabled])",
                            "return !!document.querySelector('[data-testid=\"live-stop\"]')", 30s))
      << text_of(w, "[data-testid=\"live-test\"]");
  // The worker loads the model, opens the clip and counts the one square it sees.
  ASSERT_TRUE(w.wait_until(
      "return /square 1/.test(document.querySelector('[data-testid=\"live-stat\"]')?.innerText ?? '')", 90s))
      << text_of(w, "[data-testid=\"live-test\"]");
  EXPECT_TRUE(w.wait_until("return /320×240 · CPU/.test(document.querySelector('[data-testid=\"live-stat\"]')"
                           "?.innerText ?? '')",
                           10s))
      << text_of(w, "[data-testid=\"live-stat\"]");
  w.screenshot("real-worker-live");
  ASSERT_TRUE(w.click_until("[data-testid=\"live-snapshot\"]:not([disabled])",
                            "return document.body.innerText.includes('已加入数据集（未标注）')", 30s))
      << text_of(w, "body");
  EXPECT_EQ(ok(w, "list_image_ids", {{"status", nullptr}}).size(), 1u);
  ASSERT_TRUE(w.click_until("[data-testid=\"live-stop\"]",
                            "return !!document.querySelector('[data-testid=\"live-start\"]')", 10s));
  EXPECT_FALSE(fs::exists(folder / ".cache/live.json"));
  EXPECT_EQ(w.js("return !!document.querySelector('[data-testid=\"live-error\"]')"), false)
      << text_of(w, "[data-testid=\"live-error\"]");
}

}  // namespace window_real_live_test
