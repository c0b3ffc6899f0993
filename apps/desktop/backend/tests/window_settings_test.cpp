// The Settings page in the real window: measure both download sources, install the CPU build with
// the fake uv and the loopback download server, and see the environment become ready; install a
// CUDA build whose wheel arrives slowly and watch the progress bar.
#include <gtest/gtest.h>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "site_server.hpp"
#include "support/sha256.hpp"

namespace window_settings_test {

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

namespace {
// Every download site on the loopback server, each under its own prefix.
json loopback_sites(const testkit::SiteServer& site) {
  return {{"torchIndex", site.url("/official")}, {"torchMirror", site.url("/mirror")}, {"pypi", site.url("/pypi-org")},
          {"pypiMirror", site.url("/tuna")},     {"pythonMirror", site.url("/npm")},    {"uvRelease", site.url("/gh")},
          {"hfMirror", site.url("/hf")}};
}
}  // namespace

TEST(WindowSettings, ACudaInstallShowsTheWheelDownloadProgress) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::SiteServer site;
  const std::string tag = "-cp311-cp311-manylinux_2_28_x86_64.whl";
  const std::string torch_file = "torch-2.8.0+cu128" + tag, vision_file = "torchvision-0.23.0+cu128" + tag;
  std::string torch_wheel(2 << 20, 't'), vision_wheel(200000, 'v');
  auto link = [&](const std::string& file, const std::string& bytes) {
    std::string addr = file;
    addr.replace(addr.find('+'), 1, "%2B");
    return "<a href=\"/whl/cu128/" + addr + "#sha256=" + sha256_hex(bytes) + "\">" + file + "</a>\n";
  };
  site.route("/official/whl/cu128/torch/", {{"body", link(torch_file, torch_wheel)}});
  site.route("/official/whl/cu128/torchvision/", {{"body", link(vision_file, vision_wheel)}});
  // China mode (the default): the mirror holds the version and sends the torch wheel as a
  // trickle of 64 pieces over about 8 s, so many progress reports reach the page even when it
  // is slow to draw.
  site.route("/mirror/pytorch-wheels/cu128/", {{"body", "<a>" + torch_file + "</a>"}});
  site.serve("/mirror/pytorch-wheels/cu128/torch-2.8.0%2Bcu128" + tag, torch_wheel, {{"chunk", 32768}, {"every", 0.125}});
  site.serve("/mirror/pytorch-wheels/cu128/torchvision-0.23.0%2Bcu128" + tag, vision_wheel);

  testkit::TempDir tools;
  for (std::string name : {"uv", "nvidia-smi"}) {
    fs::copy_file(testkit::kTestingDir / "bin" / name, tools.path() / name);
    fs::permissions(tools.path() / name, fs::perms::owner_all);
  }
  testkit::write_text(tools.path() / "uv.json",
                      dump_json(json{{"worker", (testkit::kTestingDir / "worker").string()},
                                     {"torch", {{"cuda", "12.8"}, {"device", "NVIDIA RTX A4000"}}}}));
  testkit::write_text(tools.path() / "nvidia-smi.json",
                      dump_json(json{{"query", "NVIDIA RTX A4000, 16376, 570.86\n"}, {"banner", "| CUDA Version: 12.8 |\n"}}));
  auto sites = tools.path() / "sites.json";
  testkit::write_text(sites, dump_json(loopback_sites(site)));
  AppWindow::Options o;
  o.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}};
  o.args = {"--automation", "--sites", sites.string()};
  AppWindow w(o);
  w.set_ui_language("zh");
  w.click("[data-nav=\"settings\"]");
  ASSERT_TRUE(w.wait_for("[data-card=\"env\"] .ant-descriptions", 30s));
  ASSERT_TRUE(w.wait_for_text("CUDA 12.8", 30s));

  // Every state of the progress bar while it is on screen: the file it names and its percentage.
  w.js(
      "window.__progress = [];"
      "const seen = () => {"
      "  const box = document.querySelector('[data-card=\"env\"] [data-field=\"progress\"]');"
      "  if (!box) return;"
      "  const bar = box.querySelector('[role=\"progressbar\"]');"
      "  const line = box.querySelector('.dim');"
      "  const entry = (line ? line.innerText.split(' · ')[0] : '') + ' ' + (bar ? bar.getAttribute('aria-valuenow') : '');"
      "  if (window.__progress[window.__progress.length - 1] !== entry) window.__progress.push(entry);"
      "};"
      "new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});");
  w.click_text("一键安装");
  ASSERT_TRUE(w.wait_for("[data-card=\"env\"] [data-field=\"progress\"]", 60s)) << w.screenshot("settings-no-progress").string();
  // A picture of the bar halfway (not a check: the download may pass that point between polls).
  (void)w.wait_until(
      "const b = document.querySelector('[data-card=\"env\"] [data-field=\"progress\"] [role=\"progressbar\"]');"
      "return !b || Number(b.getAttribute('aria-valuenow')) >= 50;",
      30s);
  w.screenshot("settings-progress");
  ASSERT_TRUE(w.wait_for_text("训练环境安装完成", 180s)) << w.screenshot("settings-cuda-install").string();
  ASSERT_TRUE(w.wait_until(
      "const t = document.querySelector('[data-card=\"env\"] [data-tag=\"ready\"]'); return t && t.innerText.trim() === '就绪';",
      60s));
  EXPECT_FALSE(w.js("return !!document.querySelector('[data-card=\"env\"] [data-field=\"progress\"]');").get<bool>())
      << "the bar goes once the install has ended";

  // The bar named torch and moved: some percentages strictly between 0 and 100, never backwards.
  auto seen = w.js("return window.__progress;");
  std::vector<int> torch;
  for (auto& e : seen) {
    std::string entry = e.get<std::string>();
    if (!entry.starts_with("torch ")) continue;
    torch.push_back(std::atoi(entry.substr(6).c_str()));
  }
  std::vector<int> between;
  for (int pct : torch)
    if (pct > 0 && pct < 100) between.push_back(pct);
  EXPECT_GE(between.size(), 2u) << seen.dump();
  EXPECT_TRUE(std::is_sorted(torch.begin(), torch.end())) << seen.dump();

  auto log = w.js("return document.querySelector('[data-card=\"env\"] [data-field=\"log\"]').innerText;").get<std::string>();
  for (std::string line : {"阿里云镜像有这个版本，从国内镜像下载", "下载 torch（2.8.0+cu128）", "下载完成，正在安装…", "【5/5】检查环境"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // uv got both wheels as published.
  auto runs = testkit::read_json_lines(tools.path() / "uv.runs.jsonl");
  std::vector<std::string> digests;
  for (auto& run : runs)
    for (auto& [path, digest] : run["wheels"].items()) digests.push_back(digest.get<std::string>());
  EXPECT_EQ(digests, (std::vector<std::string>{sha256_hex(torch_wheel), sha256_hex(vision_wheel)}));
  w.screenshot("settings-cuda-installed");
}

}  // namespace window_settings_test
