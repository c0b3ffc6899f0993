// The collaboration page in the real window: the four cards; a member is added, images are
// assigned, the statistics period is switched, the CSV is saved through the save dialog and the
// activity log is read, with and without the automatic saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_window.hpp"
#include "window_steps.hpp"
#include "image_fixtures.hpp"
#include "support/db.hpp"

namespace window_team_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// The text of the row of table `card` that holds `name`, "" while there is none.
std::string row_text(AppWindow& w, const std::string& card, const std::string& name) {
  auto v = w.js(R"JS(
    const [card, name] = arguments;
    const row = [...document.querySelectorAll(`[data-card="${card}"] tbody tr`)]
      .find(r => [...r.querySelectorAll('td')].some(td => td.innerText.trim() === name));
    return row ? [...row.querySelectorAll('td')].map(td => td.innerText.trim()).join('|') : '';
  )JS",
                sorted_json::array({card, name}));
  return v.is_string() ? v.get<std::string>() : "";
}
bool wait_row(AppWindow& w, const std::string& card, const std::string& name, const std::string& cells,
              std::chrono::milliseconds timeout = 15s) {
  return w.wait_until(R"JS(
    const [card, name, cells] = arguments;
    return [...document.querySelectorAll(`[data-card="${card}"] tbody tr`)]
      .some(r => { const t = [...r.querySelectorAll('td')].map(td => td.innerText.trim());
                   return t.includes(name) && t.join('|').includes(cells); });
  )JS",
                      timeout, sorted_json::array({card, name, cells}));
}

// Adds a member through the form and closes the account dialog; returns the password it showed.
std::string add_member(AppWindow& w, const std::string& name) {
  w.type("[data-testid=\"new-member-name\"]", name);
  auto pw = w.js("return document.querySelector('[data-testid=\"new-member-password\"] input, "
                 "input[data-testid=\"new-member-password\"]').value")
                .get<std::string>();
  press(w, "[data-testid=\"add-member\"]");
  const std::string title = "已添加标注员「" + name + "」";
  if (!w.wait_until("return document.querySelector('.ant-modal-confirm-success .ant-modal-confirm-title')?.innerText === "
                    "arguments[0]",
                    15s, sorted_json::array({title})))
    throw std::runtime_error("no account dialog for " + name + ": " + text_of(w, "body"));
  EXPECT_EQ(text_of(w, ".ant-modal-confirm-success code"), "账号：" + name + "　密码：" + pw);
  if (!w.click_until(".ant-modal-confirm-success .ant-btn-primary",
                     "return !document.querySelector('.ant-modal-confirm-success')"))
    throw std::runtime_error("the account dialog of " + name + " stays open");
  return pw;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(WindowTeam, AddAssignSwitchPeriodExportCsvAndReadTheLog) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  for (int i = 0; i < 4; ++i)
    testkit::write_file(pictures / ("t" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(64 + 8 * i, 48, 3), 64 + 8 * i, 48));
  AppWindow w;
  w.set_ui_language("zh");
  const fs::path parent = w.home() / "projects";
  fs::create_directories(parent);
  fs::path folder = ok(w, "create_project", {{"parent", parent.string()}, {"name", "crew"}, {"task", "detect"}})["path"]
                        .get<std::string>();
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  w.reload();

  press(w, "[data-nav=\"team\"]");
  for (const char* card : {"members", "assign", "stats", "activity"})
    ASSERT_TRUE(w.wait_for(std::string("[data-card=\"") + card + "\"]", 15s)) << card << ": " << text_of(w, "body");
  ASSERT_TRUE(w.wait_for_text("成员（0）"));
  for (const char* title : {"分配任务", "进度与工作量", "操作记录"}) EXPECT_TRUE(w.wait_for_text(title)) << title;

  // Add two annotators; the second is stored with the salted hash of the password the form showed.
  add_member(w, "Ann");
  std::string bo_pw = add_member(w, "Bo");
  ASSERT_TRUE(w.wait_for_text("成员（2）")) << text_of(w, "[data-card=\"members\"]");
  ASSERT_TRUE(wait_row(w, "members", "Bo", "分配 0 · 已交 0")) << row_text(w, "members", "Bo");
  EXPECT_EQ(bo_pw.size(), 8u);

  // Assign every image to both annotators.
  press_text(w, "选全部标注员", "[data-card=\"assign\"] button");
  ASSERT_TRUE(w.wait_for("[data-testid=\"assign-go\"]:not([disabled])"));
  press(w, "[data-testid=\"assign-go\"]");
  ASSERT_TRUE(w.wait_for_text("已分配：Ann 2 张、Bo 2 张", 15s)) << text_of(w, "body");
  ASSERT_TRUE(wait_row(w, "members", "Ann", "分配 2 · 已交 0")) << row_text(w, "members", "Ann");
  ASSERT_TRUE(wait_row(w, "members", "Bo", "分配 2 · 已交 0")) << row_text(w, "members", "Bo");

  // Ann's work of long ago, as the members would leave it while shared: three boxes saved and
  // submitted, then passed by the host.
  {
    auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
    ASSERT_TRUE(db) << db.error().cause;
    auto first = db->query_value<int64_t>("SELECT MIN(id) FROM images WHERE assignee = 1");
    ASSERT_TRUE(first) << first.error().cause;
    int64_t cat = ok(w, "add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
    sorted_json boxes = sorted_json::array();
    for (int i = 0; i < 3; ++i) boxes.push_back({{"type", "bbox"}, {"labelId", cat}, {"data", {4 + 10 * i, 4, 8, 8}}});
    ok(w, "save_annotations", {{"imageId", *first}, {"annotations", boxes}});
    auto r = db->execute(
        "INSERT INTO activity (member_id, image_id, action, target, objects, created_at) VALUES "
        "(1, ?1, 'save', NULL, 3, 86400), (1, ?1, 'submit', NULL, 3, 86460), (0, ?1, 'pass', 1, 3, 86500)",
        *first);
    ASSERT_TRUE(r) << r.error().cause;
  }

  // Today's figures leave out the old work; all of time counts it.
  press(w, "[data-testid=\"team-reload\"]");
  ASSERT_TRUE(wait_row(w, "stats", "Ann", "标注员|2|0|0|0|0")) << row_text(w, "stats", "Ann");
  press_text(w, "全部", "[data-testid=\"stats-period\"] .ant-segmented-item-label");
  ASSERT_TRUE(wait_row(w, "stats", "Ann", "标注员|2|1|3|1|0|100%")) << row_text(w, "stats", "Ann");
  EXPECT_TRUE(wait_row(w, "stats", "Bo", "标注员|2|0|0|0|0")) << row_text(w, "stats", "Bo");

  // The CSV of all of time, through the save dialog.
  const fs::path csv = w.home() / "pay" / "crew.csv";
  fs::create_directories(csv.parent_path());
  w.add_dialog_answer(csv.string());
  press(w, "[data-testid=\"export-csv\"]");
  ASSERT_TRUE(w.wait_for_text("已导出，可以用 Excel 打开", 15s)) << text_of(w, "body");
  std::string log = read_file(w.dialog_log());
  EXPECT_NE(log.find("\"dialog\":\"save\""), std::string::npos) << log;
  EXPECT_NE(log.find("crew_工作量_"), std::string::npos) << log;
  std::string text = read_file(csv);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << text;
  std::istringstream lines(text.substr(3));
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 4u) << text;  // header, the host, Ann, Bo
  EXPECT_EQ(rows[0].rfind("成员,角色,当前分配", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("管理员,管理员,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("Ann,标注员,2,1,3,1,0,100.0%,0,", 0), 0u) << rows[2];
  EXPECT_EQ(rows[3].rfind("Bo,标注员,2,0,0,0,0,-,0,", 0), 0u) << rows[3];
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // The log, last written first; the automatic save shows only when asked for.
  const std::string actions =
      "return [...document.querySelectorAll('[data-card=\"activity\"] tbody tr')].map(r => r.querySelectorAll('td'))"
      ".filter(td => td.length > 2).map(td => td[1].innerText.trim() + ':' + td[2].innerText.trim()).join(' ')";
  const std::string actions_are = "return (() => { " + actions + " })() === arguments[0]";
  EXPECT_TRUE(w.wait_until(actions_are, 15s, sorted_json::array({"管理员:审核通过 Ann:提交 管理员:分配任务"})))
      << w.js(actions).dump();
  EXPECT_TRUE(wait_row(w, "activity", "管理员", "分配 4 张")) << text_of(w, "[data-card=\"activity\"]");
  press(w, "[data-card=\"activity\"] .ant-checkbox-wrapper");
  EXPECT_TRUE(w.wait_until(actions_are, 15s, sorted_json::array({"管理员:审核通过 Ann:提交 Ann:保存标注 管理员:分配任务"})))
      << w.js(actions).dump();
  // The figures stay on screen while the log is reloaded.
  EXPECT_TRUE(wait_row(w, "stats", "Ann", "标注员|2|1|3|1|0|100%")) << row_text(w, "stats", "Ann");
  w.screenshot("team-window");
}

}  // namespace window_team_test
