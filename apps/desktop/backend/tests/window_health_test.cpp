// The health check and the quality scan in the real window: a check finds the planted boxes and
// draws them on the thumbnails, a finding opens in the editor, one is dismissed, a duplicate group
// is cut to its first picture; the quality dialog scans, filters and skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "window_steps.hpp"
#include "image_fixtures.hpp"

namespace window_health_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

sorted_json box(const sorted_json& label, double x, double y, double w, double h) {
  return {{"type", "bbox"}, {"data", {x, y, w, h}}, {"labelId", label}, {"score", nullptr}};
}

}  // namespace

TEST(WindowHealth, CheckDismissEditDeleteDuplicatesAndSkipFlatPictures) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  // Flat pictures hash alike whatever their colour: the three are one near-duplicate group.
  const testkit::Rgb colours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> px;
    for (int k = 0; k < 160 * 120; ++k) px.insert(px.end(), {colours[i].r, colours[i].g, colours[i].b});
    testkit::write_file(pictures / ("h" + std::to_string(i) + ".jpg"), testkit::jpeg_bytes(px, 160, 120));
  }
  AppWindow w;
  w.set_ui_language("zh");
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  ok(w, "create_project", {{"parent", parent.string()}, {"name", "health"}, {"task", "detect"}});
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  auto page = ok(w, "list_images", {{"status", nullptr}, {"offset", 0}, {"limit", 10}});
  std::vector<int64_t> ids;
  for (auto& it : page["items"]) ids.push_back(it["id"].get<int64_t>());
  ASSERT_EQ(ids.size(), 3u);
  auto label = ok(w, "add_label", {{"name", "车"}, {"color", "#ff8800"}});
  ok(w, "save_annotations", {{"imageId", ids[0]}, {"annotations", {box(label["id"], 10, 10, 5, 40), box(label["id"], 40, 40, 60, 50)}}});
  ok(w, "save_annotations", {{"imageId", ids[1]}, {"annotations", {box(nullptr, 20, 20, 50, 50)}}});
  w.reload();

  press(w, "[data-nav=\"health\"]");
  ASSERT_TRUE(w.wait_for_text("还没有体检过", 15s)) << text_of(w, "body");
  press(w, "[data-health=\"start\"]");
  ASSERT_TRUE(w.wait_for_text("体检完成，发现 3 处问题", 60s)) << text_of(w, "body");
  ASSERT_TRUE(w.wait_for("[data-kind=\"tiny_box\"][data-selected=\"true\"]"));
  EXPECT_EQ(text_of(w, "[data-kind=\"missing\"] .kpi"), "—");
  // The tiny box is drawn over its thumbnail, in image pixels.
  ASSERT_TRUE(w.wait_for("[data-issue-thumb] svg rect"));
  EXPECT_EQ(w.js("return document.querySelector('[data-issue-thumb] svg').getAttribute('viewBox')"), "0 0 160 120");
  EXPECT_EQ(w.js("return document.querySelector('[data-issue-thumb] svg rect').getAttribute('width')"), "5");
  EXPECT_TRUE(w.wait_until("const i = document.querySelector('[data-issue-thumb] img'); return i.complete && i.naturalWidth > 0", 15s))
      << w.js("return [...document.querySelectorAll('[data-issue-thumb] img')].map(i => [i.src, i.complete, i.naturalWidth])")
             .dump();
  w.screenshot("health-report");

  // Dismiss the box without a class: its kind is empty, so the selection moves back to the tiny box.
  press(w, "[data-kind=\"no_label\"]");
  ASSERT_TRUE(w.wait_for("[data-kind=\"no_label\"][data-selected=\"true\"]"));
  press(w, ".issue [data-act=\"ignore\"]");
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-kind=\"no_label\"] .kpi')?.textContent === '0'"))
      << text_of(w, "[data-kind=\"no_label\"]");
  EXPECT_TRUE(w.wait_for("[data-kind=\"tiny_box\"][data-selected=\"true\"]"));
  EXPECT_EQ(ok(w, "health_load")["issues"].size(), 1u);

  // Cut the duplicate group to its first picture.
  press(w, "[data-kind=\"dup_image\"]");
  press(w, "[data-act=\"delete-group\"]");
  press(w, ".ant-modal-confirm-btns .ant-btn-dangerous");
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-kind=\"dup_image\"] .kpi')?.textContent === '0'", 15s))
      << text_of(w, "[data-kind=\"dup_image\"]");
  auto left = ok(w, "list_images", {{"status", nullptr}, {"offset", 0}, {"limit", 10}});
  ASSERT_EQ(left["total"], 1);
  EXPECT_EQ(left["items"][0]["id"], ids[0]);

  // Open the tiny box in the editor.
  press(w, "[data-kind=\"tiny_box\"]");
  press(w, ".issue [data-act=\"edit\"]");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.crumb')?.textContent?.endsWith('标注')", 15s))
      << text_of(w, ".crumb");

  // The quality dialog: the flat picture left is blurred and flat; skip it.
  press(w, "[data-nav=\"data\"]");
  const bool opened = choose_from_menu(w, "[data-menu=\"manage\"]", "图片质量筛查（模糊、过暗、过曝）",
                                       "return !!document.querySelector('[data-quality=\"scan\"]')");
  ASSERT_TRUE(opened) << text_of(w, "body");
  // A click while the dialog still zooms in can go nowhere: click until the box is cleared.
  ASSERT_TRUE(w.click_until("[data-quality=\"only-todo\"]",
                            "const e = document.querySelector('[data-quality=\"only-todo\"]');"
                            "return !(e.tagName === 'INPUT' ? e : e.querySelector('input')).checked"))
      << text_of(w, ".ant-modal");
  ASSERT_TRUE(w.click_until("[data-quality=\"scan\"]", "return document.body.innerText.includes('查了 ')", 30s))
      << text_of(w, ".ant-modal");
  ASSERT_TRUE(w.wait_for_text("查了 1 张", 30s)) << text_of(w, ".ant-modal");
  EXPECT_EQ(text_of(w, ".ant-modal .thumb .nm"), "模糊、对比度低");
  press_text(w, "对比度低 1", "label, div, span");
  ASSERT_TRUE(w.wait_for_text("已选 1 张（点图片取消选择）"));
  press(w, "[data-act=\"skip\"]");
  ASSERT_TRUE(w.wait_for_text("已把 1 张设为「跳过」，不参与训练", 15s));
  EXPECT_EQ(ok(w, "list_images", {{"status", "skipped"}, {"offset", 0}, {"limit", 10}})["total"], 1);
  w.screenshot("quality-dialog");
}

}  // namespace window_health_test
