// The delivery report from the real window: the Evaluate page's button, the save dialog, the
// success message with its folder link, and the page the back end wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_window.hpp"
#include "html_walk.hpp"
#include "image_fixtures.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "window_steps.hpp"

namespace window_report_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

// Drives the export with a run that was never trained: the test writes the run's database row,
// weights, metrics and evaluation by hand, then lets the page find them. The seeding has to be
// complete before the reload, because the Evaluate page is opened from what the project holds at
// that point. The dialog's answer is queued next, and the export is checked from three sides: the
// message on the page, the logged dialog request and the parsed HTML.
TEST(WindowReport, ExportFromTheEvaluatePageWritesOneSelfContainedPage) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  for (int i = 0; i < 3; ++i)
    testkit::write_file(pictures.path() / ("site" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(96, 64, 3 + i), 96, 64));
  AppWindow w;
  w.set_ui_language("zh");
  fs::create_directories(w.home() / "projects");
  fs::path folder =
      ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "工地"}, {"task", "detect"}})["path"]
          .get<std::string>();
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  // Markup as a label name: it has to come out of the report as plain text. The same string goes
  // into the label, the per-class row and the class list.
  const std::string bait = "<img src=x onerror=alert(1)>";
  ok(w, "add_label", {{"name", bait}, {"color", "#e5534b"}});
  auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  ASSERT_EQ(ids.size(), 3u);
  {
    // The inner block ends this connection's life before the page reads the project again. The dir
    // value r1 has to match the folder made under runs below.
    auto db = support::Db::open(folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                           "VALUES ('r1', 'torchvision', 'detect', 'done', '{\"model\":\"yolox_s\"}', 1766000000)"));
  }
  auto run = folder / "runs/r1";
  fs::create_directories(run);
  testkit::write_file(run / "best.pt", "weights");
  testkit::write_file(run / "metrics.jsonl", "{\"map50\":0.4,\"map\":0.2,\"loss\":2}\n{\"map50\":0.6,\"map\":0.3,\"loss\":1}\n");
  sorted_json errors = sorted_json::array();
  for (auto& id : ids) errors.push_back({{"imageId", id}});
  // The figures agree with each other: the confusion row 2 + 1 gives the 3 of gt, f1 is 2 * 0.7 *
  // 0.5 / 1.2 = 0.58, and map50 and map repeat the last metrics line.
  sorted_json split = {{"images", 3},
                       {"map50", 0.6},
                       {"map", 0.3},
                       {"precision", 0.7},
                       {"recall", 0.5},
                       {"perClass", {{{"name", bait}, {"gt", 3}, {"precision", 0.7}, {"recall", 0.5}, {"ap50", 0.6}}}},
                       {"confusion", {{2, 1}, {0, 0}}},
                       {"thresholds",
                        {{"best", {{"conf", 0.3}, {"precision", 0.7}, {"recall", 0.5}}},
                         {"curve", {{{"conf", 0.3}, {"precision", 0.7}, {"recall", 0.5}, {"f1", 0.58}}}}}},
                       {"errors", errors}};
  testkit::write_file(run / "eval.json", sorted_json{{"splits", {{"val", split}}}, {"classes", {bait}}}.dump());
  w.reload();

  click_settled(w, "[data-nav=\"eval\"]");
  ASSERT_TRUE(w.wait_for("[data-testid=\"eval-report\"]:not([disabled])", 20s)) << text_of(w, "body");
  const fs::path target = w.home() / "out" / "交付" / "report.html";
  // Queued before the press, since the export asks for its path as soon as the button is clicked.
  w.add_dialog_answer(target.string());
  press(w, "[data-testid=\"eval-report\"]");
  ASSERT_TRUE(w.wait_for_text("报告已导出，用浏览器打开后可以「打印 → 另存为 PDF」。", 30s)) << text_of(w, "body");
  EXPECT_TRUE(w.wait_until(
      "return [...document.querySelectorAll('.ant-message-notice a')].some(a => a.textContent === '打开所在文件夹')"));
  w.screenshot("eval-report-exported");

  // The save dialog proposed the joined name, with the HTML filter.
  std::ifstream log(w.dialog_log());
  // Keeps the last non-empty line, the latest request. With an empty log the parse below throws
  // and the test fails.
  std::string last;
  for (std::string l; std::getline(log, l);)
    if (!l.empty()) last = l;
  auto request = sorted_json::parse(last);
  EXPECT_EQ(request["dialog"], "save") << last;
  EXPECT_EQ(request["request"]["defaultPath"], "工地_r1_模型报告.html") << last;
  EXPECT_EQ(request["request"]["title"], "保存交付报告") << last;

  auto doc = read_file(target);
  ASSERT_TRUE(doc) << "no report at " << target;
  auto page = testkit::parse_html(*doc);
  EXPECT_EQ(page.texts_of("title"), std::vector<std::string>{"工地 模型交付报告"});
  EXPECT_EQ(page.texts_of("h2"), (std::vector<std::string>{"数据", "训练", "评估", "推荐置信度阈值"}));
  // Three is also the number of imported images listed under errors; the label name written
  // unescaped would add further img elements.
  EXPECT_EQ(page.all("img").size(), 3u);
  EXPECT_EQ(page.all("svg").size(), 3u);
  EXPECT_TRUE(page.all("script").empty());
  EXPECT_TRUE(page.has_text(bait));
}

}  // namespace window_report_test
