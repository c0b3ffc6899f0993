// The Deploy page's export in the real window with the real model worker (worker/ at the
// repository root) and Debian's Python, on a machine where OpenVINO cannot be installed (no uv):
// with OpenVINO ticked, as it is by default, the other formats are written and the results list
// OpenVINO as failed, with why.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <filesystem>
#include <string>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "window_steps.hpp"

namespace window_deploy_real_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

TEST(WindowDeployRealWorker, ExportWithOpenVinoUnavailableWritesTheRestAndShowsWhyInTheResults) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  const fs::path py = testkit::system_python_in(dir.path());
  AppWindow::Options o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"OMP_NUM_THREADS", "2"}, {"TAGLOOM_OFFLINE", "1"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"python", py.string()}}}});
  const fs::path folder =
      ok(w, "create_project", {{"parent", w.home().string()}, {"name", "gate"}, {"task", "detect"}})["path"]
          .get<std::string>();
  // A model as the worker saves it; what it finds does not matter here.
  auto made = run_captured(ProcessBuilder(testkit::kSystemPython,
                                          {std::string(TAGLOOM_SOURCE_DIR) + "/worker/tests/service_kit.py",
                                           "untrained", (folder / "runs/r1").string()}),
                           std::chrono::minutes(2));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().cause);
  {
    auto db = support::Db::open(folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
                           "VALUES ('r1', 'torchvision', 'detect', 'done', '{\"classes\":[\"square\",\"disc\"],"
                           "\"imgSize\":128}', 0.5, 0)"));
  }

  w.reload();
  ASSERT_TRUE(w.wait_for("[data-nav=\"deploy\"]:not([disabled])", 15s));
  click_settled(w, "[data-nav=\"deploy\"]");
  ASSERT_TRUE(w.click_text_until("导出模型", "return !!document.querySelector('[data-testid=\"export-panel\"]')", 20s));
  // OpenVINO is ticked by default, beside ONNX.
  EXPECT_EQ(w.js("const e = document.querySelector('[data-testid=\"format-openvino\"]');"
                 "return (e.matches('input') ? e : e.querySelector('input')).checked"),
            true);
  const fs::path parent = w.home() / "out";
  w.type("[data-testid=\"export-parent\"]", parent.string());
  ASSERT_TRUE(press_once_until(
      w, "[data-testid=\"export-run\"]",
      "return !!document.querySelector('[data-testid=\"export-run\"].ant-btn-loading, [data-testid=\"export-error\"]')",
      "return !!document.querySelector('[data-testid=\"export-results\"]')", 120s))
      << text_of(w, "[data-testid=\"export-panel\"]");
  const std::string onnx = text_of(w, "[data-testid=\"export-result-onnx\"]");
  const std::string openvino = text_of(w, "[data-testid=\"export-result-openvino\"]");
  EXPECT_NE(onnx.find("成功"), std::string::npos) << onnx;
  EXPECT_NE(openvino.find("失败"), std::string::npos) << openvino;
  EXPECT_NE(openvino.find("缺少 openvino，并且没有找到 uv，无法自动安装"), std::string::npos) << openvino;
  EXPECT_EQ(w.js("return document.querySelectorAll('[data-testid=\"export-error\"]').length"), 0);
  ASSERT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  const fs::path exported = fs::directory_iterator(parent)->path();
  EXPECT_TRUE(fs::exists(exported / "model.onnx"));
  EXPECT_TRUE(fs::exists(exported / "model.json"));
  EXPECT_FALSE(fs::exists(exported / "openvino"));
  w.screenshot("deploy-export-without-openvino");
}

}  // namespace window_deploy_real_test
