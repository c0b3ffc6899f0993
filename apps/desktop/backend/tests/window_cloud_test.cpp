// The editor's 澄眺 AI source and the recognition rules drawer in the real window, against the
// loopback fake platform: the modes and models listed, proposals for the open image, a batch that
// asks with the quota line, and the drawer's sync that binds and a platform switch that asks first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_window.hpp"
#include "fake_platform.hpp"
#include "image_fixtures.hpp"
#include "window_editor.hpp"
#include "window_steps.hpp"

namespace window_cloud_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

using namespace testkit::editor_window;

TEST(WindowCloud, PlatformSourceProposalsBatchAndTheRulesDrawer) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakePlatform fake;
  testkit::TempDir pictures;
  for (int i = 0; i < 3; ++i)
    testkit::write_file(pictures.path() / ("site" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(kW, kH, 3 + i), kW, kH));
  AppWindow w;
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"aiUrl", fake.base()}, {"aiKey", "vy-test-key"}}}});
  fs::create_directories(w.home() / "projects");
  ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "site"}, {"task", "detect"}});
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  ok(w, "add_label", {{"name", "helmet"}, {"color", "#e5534b"}});
  ASSERT_NO_FATAL_FAILURE(open_editor(w));

  // The source lists the two modes around the platform's models; the first is chosen.
  ASSERT_TRUE(w.wait_until("return document.querySelector('.assist-source')?.innerText.includes('澄眺 AI')", 10s))
      << text_of(w, ".annot-side");
  ASSERT_TRUE(w.click_until(".assist-source .ant-segmented-item:last-child", "return !!document.querySelector('.assist-model')"));
  ASSERT_TRUE(w.wait_until("return document.querySelector('.assist-model')?.innerText.includes('按项目类别识别')", 15s))
      << text_of(w, ".annot-side");
  ASSERT_TRUE(w.wait_for("[data-act=\"predict\"]:not([disabled])", 10s));

  // By the project's classes: of the fake's helmet, helmet, vest only the two helmets stay.
  w.click("[data-act=\"predict\"]");
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 2", 30s))
      << text_of(w, ".annot-side") << " / " << text_of(w, ".ant-message");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '已保存'", 10s));
  w.screenshot("cloud-proposals");

  // The batch asks first, with the quota line, then pre-labels the two images still waiting.
  ASSERT_TRUE(w.click_until("[data-act=\"prelabel\"]", "return !!document.querySelector('.prelabel-start')", 10s));
  EXPECT_TRUE(w.wait_for_text("澄眺 AI 每张图计 1 次调用，会消耗你的套餐额度。", 5s));
  w.click(".prelabel-start");
  ASSERT_TRUE(w.wait_for_text("已预标注 2 张图片，共 4 个框", 30s)) << text_of(w, "body");

  // The drawer: a sync creates the rule set and binds it; switching platform use on asks.
  w.click("[data-act=\"open-rules\"]");
  ASSERT_TRUE(w.click_text_until("当前规则", "return !!document.querySelector('.rules-platform [data-act=\"sync\"]')"));
  w.click(".rules-platform [data-act=\"sync\"]");
  ASSERT_TRUE(w.wait_for_text("已绑定平台规则 rs-1", 15s)) << text_of(w, ".rules-drawer");
  ASSERT_TRUE(w.click_until("[data-act=\"platform-use\"]", "return !!document.querySelector('.ant-modal-confirm')", 10s));
  EXPECT_TRUE(w.wait_for_text("让澄眺平台的识别也用这套规则？", 5s));
  w.click(".ant-modal-confirm-btns .ant-btn-primary");
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-act=\"platform-use\"]')?.getAttribute('aria-checked') === 'true'",
                           15s));
  w.screenshot("cloud-rules-bound");
  int puts = 0;
  for (auto& e : fake.log())
    if (e["method"] == "PUT" && e["path"] == "/v1/rule-sets/rs-1") ++puts;
  EXPECT_EQ(puts, 1);
}

}  // namespace window_cloud_test
