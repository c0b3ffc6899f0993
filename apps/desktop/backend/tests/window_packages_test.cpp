// Annotator packages in the real window: "管理 → 多人协作" splits the project into two packages
// with a folder from the picker, lists them, and merges one back after it was labelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "image_fixtures.hpp"
#include "window_steps.hpp"

namespace window_packages_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

bool open_dialog(AppWindow& w) {
  return choose_from_menu(w, "[data-menu=\"manage\"]", "多人协作（分包、合并回来）",
                          "return document.body.innerText.includes('分出去的包')");
}

}  // namespace

TEST(WindowPackages, SplitListAndMergeAPackageBack) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures, tools;
  for (int i = 0; i < 4; ++i)
    testkit::write_file(pictures / ("pic" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(64 + 16 * i, 48, 3), 64 + 16 * i, 48));
  // Revealing the output folder ends at xdg-open when no file manager answers on the bus.
  const fs::path revealed = tools / "revealed.txt";
  testkit::write_file(tools / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + revealed.string() + "'\n");
  fs::permissions(tools / "xdg-open", fs::perms::owner_all);
  AppWindow::Options o;
  o.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  const std::string project =
      ok(w, "create_project", {{"parent", w.home().string()}, {"name", "team"}, {"task", "detect"}})["path"];
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  ok(w, "add_label", {{"name", "cat"}, {"color", "#ff0000"}});
  w.reload();
  ASSERT_TRUE(w.wait_for("[data-menu=\"manage\"]:not([disabled])", 15s)) << text_of(w, "body");
  ASSERT_TRUE(open_dialog(w)) << text_of(w, "body");
  EXPECT_TRUE(w.wait_for_text("还没有分过包"));

  // The output folder from the picker, two annotators, one split.
  const fs::path out = w.home() / "packages";
  fs::create_directories(out);
  w.add_dialog_answer(out.string());
  // A click that went nowhere asks no picker; a second one finds no answer left and changes nothing.
  ASSERT_TRUE(w.click_until("[data-act=\"pick-out\"]",
                            "return document.querySelector('input[aria-label=\"选择存放标注包的文件夹\"]')?.value === " +
                                sorted_json(out.string()).dump()));
  w.type("textarea[aria-label=\"标注人\"]", "张三,李四");
  ASSERT_TRUE(w.wait_for_text("分成 2 个包"));
  press(w, "[data-act=\"split\"]");
  ASSERT_TRUE(w.wait_for_text("已分成 2 个包：张三 2 张、李四 2 张", 60s)) << text_of(w, ".ant-modal");
  EXPECT_TRUE(w.wait_until("return document.querySelectorAll('.ant-table-tbody tr.ant-table-row').length === 2", 10s))
      << text_of(w, ".ant-table-tbody");
  EXPECT_TRUE(w.wait_for_text("标注中"));
  for (int i = 0; i < 100 && !fs::exists(revealed); ++i) std::this_thread::sleep_for(100ms);
  std::string shown;
  std::getline(std::ifstream(revealed), shown);
  EXPECT_EQ(shown, out.string()) << "the output folder is shown";

  // 张三 labels one picture of the package, which is a project of its own.
  std::string dir;
  for (auto& p : ok(w, "list_packages"))
    if (p["assignee"] == "张三") dir = p["dir"];
  ASSERT_FALSE(dir.empty());
  ok(w, "open_project", {{"path", dir}});
  auto in_package = ok(w, "list_image_ids", {{"status", nullptr}});
  ASSERT_EQ(in_package.size(), 2u);
  auto label = ok(w, "list_labels")[0]["id"];
  ok(w, "save_annotations",
     {{"imageId", in_package[0]},
      {"annotations", sorted_json::array({{{"type", "bbox"}, {"labelId", label}, {"data", {4, 4, 20, 20}}}})}});
  ok(w, "open_project", {{"path", project}});
  w.reload();
  ASSERT_TRUE(w.wait_for("[data-menu=\"manage\"]:not([disabled])", 15s)) << text_of(w, "body");
  ASSERT_TRUE(open_dialog(w)) << text_of(w, "body");

  // The row's merge link merges that folder and shows the result.
  ASSERT_TRUE(w.wait_until("return [...document.querySelectorAll('.ant-table-tbody tr.ant-table-row')]"
                           ".some(r => r.innerText.includes('张三'))",
                           10s));
  const int row = w.js(R"JS(
    const rows = [...document.querySelector('.ant-table-tbody').children];
    return rows.findIndex(r => r.classList.contains('ant-table-row') && r.innerText.includes('张三')) + 1;
  )JS")
                      .get<int>();
  ASSERT_GT(row, 0);
  ASSERT_TRUE(w.click_until(".ant-table-tbody tr:nth-child(" + std::to_string(row) + ") [data-act=\"row-merge\"]",
                            "return document.body.innerText.includes('张三 的包：')", 60s))
      << text_of(w, ".ant-modal");
  ASSERT_TRUE(w.wait_for_text("张三 的包：合并了 1 张，1 张没变化")) << text_of(w, ".ant-modal");
  EXPECT_TRUE(w.wait_for_text("已合并")) << text_of(w, ".ant-table-tbody");
  w.screenshot("packages-merged");

  for (auto& p : ok(w, "list_packages")) EXPECT_EQ(p["mergedAt"].is_null(), p["assignee"] != "张三") << p.dump();
  auto stats = ok(w, "list_images", {{"status", "labeled"}, {"offset", 0}, {"limit", 10}});
  EXPECT_EQ(stats["total"], 1) << "the labelled picture came home";
}

}  // namespace window_packages_test
