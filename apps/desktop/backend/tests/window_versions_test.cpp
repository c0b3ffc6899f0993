// Dataset versions in the real window: "管理 → 数据集版本" opens the dialog; a version is saved,
// compared after an edit, restored and exported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_window.hpp"
#include "window_steps.hpp"
#include "image_fixtures.hpp"

namespace window_versions_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// A whole annotation list with one box, of which only the first coordinate varies: box(cat, 4)
// gives 4, 4, 20, 20 and box(cat, 30) gives 30, 4, 20, 20.
sorted_json box(int64_t label, double x) {
  return sorted_json::array({{{"type", "bbox"}, {"labelId", label}, {"data", {x, 4, 20, 20}}}});
}

}  // namespace

TEST(WindowVersions, SaveCompareRestoreAndExportAVersion) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  for (int i = 0; i < 2; ++i)
    testkit::write_file(pictures / ("pic" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(96 + 16 * i, 64, 3), 96 + 16 * i, 64));
  AppWindow w;
  w.set_ui_language("zh");
  ok(w, "create_project", {{"parent", w.home().string()}, {"name", "versions"}, {"task", "detect"}});
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  // The messages checked later name two pictures, and ids[0] is used by index.
  ASSERT_EQ(ids.size(), 2u);
  int64_t cat = ok(w, "add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
  for (auto& id : ids) ok(w, "save_annotations", {{"imageId", id}, {"annotations", box(cat, 4)}});
  w.reload();
  ASSERT_TRUE(w.wait_until("return document.querySelector('.crumb')?.textContent === 'versions · 目标检测 / 数据'", 15s))
      << text_of(w, ".crumb");

  ASSERT_TRUE(w.wait_for("[data-menu=\"manage\"]:not([disabled])"));
  // The text about having no version yet shows both that the dialog is open and that the project
  // starts without any.
  const bool opened = choose_from_menu(w, "[data-menu=\"manage\"]", "数据集版本（保存快照、对比、恢复）",
                                       "return document.body.innerText.includes('还没有版本')");
  ASSERT_TRUE(opened) << text_of(w, "body");
  // This is only the note. The version gets its own name, v1, which the later texts use.
  w.type("input[placeholder=\"备注（可选）：这一版改了什么\"]", "first");
  w.press(testkit::key::kEnter);
  ASSERT_TRUE(w.wait_for_text("已保存版本「v1」：2 张图、2 个标注")) << text_of(w, "body");
  ASSERT_TRUE(w.wait_for("button[aria-label=\"和当前数据对比\"]"));

  // One box on one picture moves from 4 to 30. The comparison must therefore report one changed
  // picture, yet no change in the number of boxes per class.
  ok(w, "save_annotations", {{"imageId", ids[0]}, {"annotations", box(cat, 30)}});
  click_settled(w, "button[aria-label=\"和当前数据对比\"]");
  ASSERT_TRUE(w.wait_for_text("版本「v1」→ 当前数据"));
  EXPECT_TRUE(w.wait_until("return document.querySelector('[data-card=\"标注改过的图\"]')?.innerText.includes('1')"))
      << text_of(w, "[data-card=\"标注改过的图\"]");
  EXPECT_TRUE(w.wait_for_text("各类别的标注数量没有变化。"));
  click_settled(w, ".version-compare .ant-modal-close");
  // The comparison has to be gone before the click on the restore button in the dialog beneath it.
  ASSERT_TRUE(w.wait_until("return !document.body.innerText.includes('版本「v1」→ 当前数据')"));

  click_settled(w, "button[aria-label=\"恢复到这个版本\"]");
  ASSERT_TRUE(w.wait_for_text("恢复到版本「v1」？"));
  click_settled(w, ".ant-modal-confirm-btns .ant-btn-primary");
  // Both pictures are counted, although only the first one differed from the version.
  ASSERT_TRUE(w.wait_for_text("已恢复 2 张图的标注")) << text_of(w, "body");
  ASSERT_TRUE(w.wait_for_text("恢复前自动备份"));
  auto restored = ok(w, "load_annotations", {{"imageId", ids[0]}});
  // Read from the backend and not from the page: the box is back at 4 after having been saved at
  // 30.
  EXPECT_EQ(restored["annotations"][0]["data"][0], 4);

  const fs::path out = w.home() / "exports";
  // the automatic backup is on top now
  click_settled(w, "button[aria-label=\"导出这个版本\"]");
  // The title names the version whose button was clicked, so this confirms that the first export
  // button belongs to the backup.
  ASSERT_TRUE(w.wait_for_text("导出数据集版本「恢复前自动备份」"));
  ASSERT_TRUE(w.wait_for_text("版本里固定的划分："));
  w.type("input[aria-label=\"选择存放位置\"]", out.string());
  // Several dialogs may be in the document at once. The folder name field picks the export dialog,
  // so that its own primary button is clicked.
  click_settled(w, ".ant-modal-wrap:has(input[aria-label=\"文件夹名\"]) .ant-modal-footer .ant-btn-primary");
  ASSERT_TRUE(w.wait_for_text("导出完成", 20s)) << text_of(w, "body");
  // Each entry directly under the target folder adds one if it holds a data.yaml. The iterator
  // throws when the folder does not exist, so an export that wrote nothing there fails as well.
  size_t datasets = 0;
  for (auto& e : fs::directory_iterator(out)) datasets += fs::exists(e.path() / "data.yaml");
  EXPECT_EQ(datasets, 1u);
  w.screenshot("versions-window");
}

}  // namespace window_versions_test
