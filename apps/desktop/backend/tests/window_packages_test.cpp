// Annotator packages in the real window: "管理 → 多人协作" splits the project into two packages
// with a folder from the picker, lists them, and merges one back after it was labelled; a package
// of pre-labelled images merged back untouched changes no status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "image_fixtures.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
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

// The package table's row of `assignee`, counted from 1 among the tbody's children, or 0.
int row_of(AppWindow& w, const std::string& assignee) {
  return w.js(R"JS(
    const rows = [...document.querySelector('.ant-table-tbody').children];
    return rows.findIndex(r => r.classList.contains('ant-table-row') && r.innerText.includes(arguments[0])) + 1;
  )JS",
              sorted_json::array({assignee}))
      .get<int>();
}

// How many images of the open project have each status.
std::map<std::string, int> status_counts(AppWindow& w) {
  std::map<std::string, int> n;
  for (const char* s : {"todo", "labeled", "reviewed"})
    n[s] = ok(w, "list_images", {{"status", s}, {"offset", 0}, {"limit", 1}})["total"].get<int>();
  return n;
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

// The model's boxes are guesses: pre-labelled images stay "未标注" in the packages split with
// "带上已有的标注", and a package merged back untouched updates nothing and changes no status.
TEST(WindowPackages, APackageOfPreLabelsMergedBackUntouchedChangesNoStatus) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  f.scenario({{"serve", {{"classes", {"car"}}}}});
  testkit::TempDir pictures, tools;
  for (int i = 0; i < 5; ++i)
    testkit::write_file(pictures / ("street" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(64 + 16 * i, 48, 3), 64 + 16 * i, 48));
  // The split shows its folder; no file manager is started for it here.
  testkit::write_file(tools / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(tools / "xdg-open", fs::perms::owner_all);
  AppWindow::Options o;
  o.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"python", f.install_python().string()}}}});
  const fs::path project =
      ok(w, "create_project", {{"parent", w.home().string()}, {"name", "street"}, {"task", "detect"}})["path"]
          .get<std::string>();
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  const int64_t car = ok(w, "add_label", {{"name", "car"}, {"color", "#e5534b"}})["id"];
  const auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  ASSERT_EQ(ids.size(), 5u);
  ok(w, "save_annotations",
     {{"imageId", ids[0]},
      {"annotations", sorted_json::array({{{"type", "bbox"}, {"labelId", car}, {"data", {4, 4, 20, 20}}}})}});
  int64_t run = 0;
  {
    auto db = support::Db::open(project / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                           "VALUES ('r1', 'ultralytics', 'detect', 'done', '{}', 0)"));
    run = db.last_insert_rowid();
  }
  fs::create_directories(project / "runs/r1");
  testkit::write_file(project / "runs/r1/best.pt", "weights");
  auto pre = ok(w, "prelabel_all", {{"runId", run}, {"conf", 0.25}});
  ASSERT_EQ(pre["images"], 4) << pre.dump();
  const auto before = status_counts(w);
  ASSERT_EQ(before, (std::map<std::string, int>{{"labeled", 1}, {"reviewed", 0}, {"todo", 4}}));

  w.reload();
  ASSERT_TRUE(w.wait_for("[data-menu=\"manage\"]:not([disabled])", 15s)) << text_of(w, "body");
  ASSERT_TRUE(open_dialog(w)) << text_of(w, "body");
  const fs::path out = w.home() / "packages";
  fs::create_directories(out);
  w.add_dialog_answer(out.string());
  ASSERT_TRUE(w.click_until("[data-act=\"pick-out\"]",
                            "return document.querySelector('input[aria-label=\"选择存放标注包的文件夹\"]')?.value === " +
                                sorted_json(out.string()).dump()));
  EXPECT_EQ(w.js("return [...document.querySelectorAll('label.ant-checkbox-wrapper')]"
                 ".find(e => e.textContent.includes('带上已有的标注'))?.querySelector('input')?.checked ?? null"),
            true)
      << "the pre-labels travel with the images";
  w.type("textarea[aria-label=\"标注人\"]", "张三,李四");
  ASSERT_TRUE(w.wait_for_text("分成 2 个包"));
  press(w, "[data-act=\"split\"]");
  // The waiting images only: the four pre-labelled ones.
  ASSERT_TRUE(w.wait_for_text("已分成 2 个包：张三 2 张、李四 2 张", 60s)) << text_of(w, ".ant-modal");

  // In 张三's package his pre-labelled images are still waiting, with the model's boxes on them.
  std::string dir;
  for (auto& p : ok(w, "list_packages"))
    if (p["assignee"] == "张三") dir = p["dir"];
  ASSERT_FALSE(dir.empty());
  ok(w, "open_project", {{"path", dir}});
  const auto in_package = ok(w, "list_image_ids", {{"status", nullptr}});
  ASSERT_EQ(in_package.size(), 2u);
  for (auto& id : in_package) {
    auto a = ok(w, "load_annotations", {{"imageId", id}});
    EXPECT_EQ(a["status"], "todo") << a.dump();
    ASSERT_EQ(a["annotations"].size(), 1u) << a.dump();
    EXPECT_EQ(a["annotations"][0]["source"], "model");
  }
  ok(w, "open_project", {{"path", project.string()}});
  w.reload();
  ASSERT_TRUE(w.wait_for("[data-menu=\"manage\"]:not([disabled])", 15s)) << text_of(w, "body");
  ASSERT_TRUE(open_dialog(w)) << text_of(w, "body");

  // Merged back as it came: nothing updated, nothing changed status.
  ASSERT_TRUE(w.wait_until("return [...document.querySelectorAll('.ant-table-tbody tr.ant-table-row')]"
                           ".some(r => r.innerText.includes('张三'))",
                           10s));
  const int row = row_of(w, "张三");
  ASSERT_GT(row, 0);
  ASSERT_TRUE(w.click_until(".ant-table-tbody tr:nth-child(" + std::to_string(row) + ") [data-act=\"row-merge\"]",
                            "return document.body.innerText.includes('张三 的包：')", 60s))
      << text_of(w, ".ant-modal");
  EXPECT_EQ(text_of(w, ".merge-result .ant-alert-message"), "张三 的包：合并了 0 张，2 张没变化");
  w.screenshot("packages-prelabels-merged");
  EXPECT_EQ(status_counts(w), before);
  for (size_t i = 1; i < ids.size(); ++i) {
    auto a = ok(w, "load_annotations", {{"imageId", ids[i]}});
    EXPECT_EQ(a["status"], "todo") << a.dump();
    ASSERT_EQ(a["annotations"].size(), 1u) << a.dump();
    EXPECT_EQ(a["annotations"][0]["source"], "model") << "the model's box is still its guess";
  }
}

}  // namespace window_packages_test
