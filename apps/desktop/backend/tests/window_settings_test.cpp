// The Settings page in the real window: measure both download sources, install the CPU build with
// the fake uv and the loopback download server, and see the environment become ready.
#include <gtest/gtest.h>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "site_server.hpp"

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

TEST(WindowSettings, MeasuresTheSourcesAndInstallsTheEnvironment) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::SiteServer site;
  const std::string tag = "-cp311-cp311-manylinux_2_28_x86_64.whl";
  site.route("/official/whl/cpu/torch/", {{"body", "<a>torch-2.8.0+cpu" + tag + "</a>"}});
  // Only the official site has the file, so it is the faster one.
  site.serve("/official/whl/cpu/torch-2.8.0%2Bcpu" + tag, std::string(1 << 20, 'w'));

  testkit::TempDir tools;
  fs::copy_file(testkit::kTestingDir / "bin" / "uv", tools.path() / "uv");
  fs::permissions(tools.path() / "uv", fs::perms::owner_all);
  testkit::write_text(tools.path() / "uv.json",
                      dump_json(json{{"worker", (testkit::kTestingDir / "worker").string()}, {"torch", {{"cuda", nullptr}}}}));
  auto sites = tools.path() / "sites.json";
  testkit::write_text(sites, dump_json(json{{"torchIndex", site.url("/official")}, {"torchMirror", site.url("/mirror")},
                                            {"pypi", site.url("/pypi-org")}, {"pypiMirror", site.url("/tuna")},
                                            {"pythonMirror", site.url("/npm")}, {"uvRelease", site.url("/gh")},
                                            {"hfMirror", site.url("/hf")}}));
  AppWindow::Options o;
  o.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}};
  o.args = {"--automation", "--sites", sites.string()};
  AppWindow w(o);
  w.set_ui_language("zh");
  w.click("[data-nav=\"settings\"]");
  ASSERT_TRUE(w.wait_for("[data-card=\"env\"] .ant-descriptions", 30s));

  // No card here: the CPU build is the recommended one and is measured and installed.
  EXPECT_TRUE(w.wait_for_text("CPU 版（没有 NVIDIA 显卡）（推荐）"));
  w.click_text("测速并推荐");
  ASSERT_TRUE(w.wait_for_text("推荐使用官方源，已自动选择", 60s));
  ASSERT_TRUE(w.wait_until(
      "const c = document.querySelector('[data-card=\"source\"] .ant-radio-wrapper-checked');"
      "return c && c.innerText.includes('官方源');",
      20s));
  EXPECT_TRUE(w.wait_for_text("连不上"));

  w.click_text("一键安装");
  ASSERT_TRUE(w.wait_for("[data-card=\"env\"] [data-field=\"log\"]", 20s));
  ASSERT_TRUE(w.wait_for_text("训练环境安装完成", 180s)) << w.screenshot("settings-install").string();
  ASSERT_TRUE(w.wait_until(
      "const t = document.querySelector('[data-card=\"env\"] [data-tag=\"ready\"]'); return t && t.innerText.trim() === '就绪';",
      60s));
  auto log = w.js("return document.querySelector('[data-card=\"env\"] [data-field=\"log\"]').innerText;");
  EXPECT_NE(log.get<std::string>().find("【5/5】检查环境"), std::string::npos) << log;
  w.screenshot("settings-installed");
}
