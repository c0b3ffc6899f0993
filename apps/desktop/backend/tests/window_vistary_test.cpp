// The platform features in the real window against the loopback platform: sign in from Settings
// with the device code and out again; pull alarm pictures from the Data page; upload a run's model
// from the Deploy page and follow the platform's check of it.
#include <gtest/gtest.h>

#include "app_window.hpp"
#include "fake_platform.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "window_steps.hpp"

namespace window_vistary_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {
// The window with its sites on the fake and a recording xdg-open on PATH.
AppWindow::Options options(const testkit::TempDir& tools, const testkit::FakePlatform& fake) {
  // The window finds this copy before any system xdg-open because its folder comes first on PATH.
  // The calls it records land in the same folder, where the sign-in test reads them back.
  fs::copy_file(testkit::kTestingDir / "bin" / "xdg-open", tools.path() / "xdg-open");
  auto sites = tools.path() / "sites.json";
  testkit::write_text(sites, dump_json(json{{"vistaryApi", fake.base()}}));
  AppWindow::Options o;
  o.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}};
  o.args = {"--automation", "--sites", sites.string()};
  return o;
}
}  // namespace

TEST(WindowVistary, SignsInFromSettingsAndOut) {
  // A machine that cannot show the window gets a skip with the reason, not a failure. GTEST_SKIP
  // returns from the test, so nothing below it starts.
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakePlatform fake;
  fake.config({{"pending", 1}, {"interval", 1}});
  testkit::TempDir tools;
  // Declared after fake and tools, so it is destroyed first: the window is gone before the
  // loopback platform and the folder on its PATH go away.
  AppWindow w(options(tools, fake));
  w.set_ui_language("zh");
  w.click("[data-nav=\"settings\"]");
  ASSERT_TRUE(w.wait_for("[data-card=\"platform\"] [data-action=\"platform-login\"]", 30s));
  testkit::press(w, "[data-action=\"platform-login\"]");
  // The `?.` lets the script answer false while the code is not on the page yet, instead of
  // throwing on a null element, so the wait can go on.
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-field=\"user-code\"]')?.innerText === 'WXYZ-1234'", 30s))
      << testkit::text_of(w, "body");
  ASSERT_TRUE(w.wait_for_text("已登录澄眺 AI：测试账号", 60s)) << w.screenshot("vistary-login").string();
  ASSERT_TRUE(w.wait_until("return document.querySelector('[data-field=\"account-name\"]')?.innerText === '测试账号'", 20s));
  EXPECT_EQ(testkit::text_of(w, "[data-field=\"plan\"]"), "专业版");
  // The test sets neither the plan nor these numbers; they are what the fake reports unasked. A
  // change to its defaults has to be followed here.
  EXPECT_EQ(testkit::text_of(w, "[data-quota=\"0\"]"), "识别次数：剩 880 / 1000 次");
  EXPECT_NE(testkit::text_of(w, "[data-field=\"methods\"]").find("安全帽"), std::string::npos);
  auto opened = testkit::read_json_lines(tools.path() / "xdg-open.calls.jsonl");
  // Exactly one call, so opening the browser twice during one sign-in would fail. The assertion
  // also guards the index below. The recorded arguments must be the verification address alone.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], json::array({fake.base() + "/verify"}));
  w.screenshot("vistary-signed-in");

  testkit::press(w, "[data-action=\"platform-logout\"]");
  ASSERT_TRUE(w.wait_for_text("退出澄眺 AI 账号？"));
  // Ant Design puts a space between the two characters of a short Chinese button label, hence "退
  // 出" and not "退出". The selector takes the button as well as its descendants, since the text sits
  // in an inner element.
  testkit::press_text(w, "退 出", ".ant-modal-confirm .ant-btn-primary, .ant-modal-confirm .ant-btn-primary *");
  ASSERT_TRUE(w.wait_for("[data-card=\"platform\"] [data-action=\"platform-login\"]", 20s)) << testkit::text_of(w, "body");
  // Checks the file on disk, not just the page, so a sign-out that only changed the display would
  // fail. Indexing a missing member of a non-const json yields null, so a removed key passes as
  // well as one stored as null.
  auto settings = parse_json_strict(read_file(w.home() / ".config/com.dovecrest.tagloom/settings.json").value()).value();
  EXPECT_TRUE(settings["aiKey"].is_null());
}

TEST(WindowVistary, PullsAlarmPicturesFromTheDataPage) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakePlatform fake;
  fake.config({{"alarms", 4}});
  testkit::TempDir tools;
  AppWindow w(options(tools, fake));
  auto dir = w.home() / ".config/com.dovecrest.tagloom";
  fs::create_directories(dir);
  // A key written straight into the settings replaces the device-code sign-in. The window already
  // exists here because the home folder comes from it, so the config folder has to be created by
  // hand first.
  testkit::write_text(dir / "settings.json", dump_json(json{{"aiKey", "vy-test-key"}}));
  fs::create_directories(w.home() / "projects");
  testkit::ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "site"}, {"task", "detect"}});
  w.set_ui_language("zh");
  ASSERT_TRUE(w.wait_for("[data-nav=\"data\"]:not([disabled])", 20s));
  w.click("[data-nav=\"data\"]");
  ASSERT_TRUE(w.wait_for("[data-menu=\"more\"]", 20s));
  // The last argument is the sign that the menu choice took effect: the start button of the pull
  // dialog is in the document.
  ASSERT_TRUE(testkit::choose_from_menu(w, "[data-menu=\"more\"]", "从澄眺 AI 拉取告警图片",
                                        "return !!document.querySelector('[data-action=\"pull-start\"]')"));
  // Starts the pull only once the model choice shows 全部模型 (all models), so the selection has
  // loaded before the button is pressed.
  ASSERT_TRUE(w.wait_until(
      "return document.querySelector('[data-field=\"pull-model\"] .ant-select-selection-item')?.innerText === '全部模型'", 20s));
  testkit::press(w, "[data-action=\"pull-start\"]");
  ASSERT_TRUE(w.wait_for_text("告警图片已拉回", 60s)) << w.screenshot("vistary-pull").string();
  // The counts follow from the four configured alarms: each brings one new picture and one
  // pre-annotation, so 4 appears three times on the page.
  EXPECT_TRUE(w.wait_for_text("4 条告警，新增 4 张图"));
  EXPECT_TRUE(w.wait_for_text("平台的识别框加成了 4 个预标注"));
  // Asks the backend too, so the total on the page must agree with the images the project really
  // lists.
  EXPECT_EQ(testkit::ok(w, "list_image_ids", {{"status", nullptr}}).size(), 4u);
  w.screenshot("vistary-pulled");
}

TEST(WindowVistary, UploadsAModelFromTheDeployPageUntilTheCheckPasses) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakePlatform fake;
  // The first list after the upload still says pending; the panel's own poll sees it pass.
  fake.config({{"modelChecks", 2}});
  testkit::TempDir tools;
  AppWindow w(options(tools, fake));
  auto dir = w.home() / ".config/com.dovecrest.tagloom";
  fs::create_directories(dir);
  testkit::write_text(dir / "settings.json", dump_json(json{{"aiKey", "vy-test-key"}}));
  const fs::path folder =
      testkit::ok(w, "create_project", {{"parent", w.home().string()}, {"name", "gate"}, {"task", "detect"}})["path"]
          .get<std::string>();
  {
    // The inner block ends the connection's life before the window is led to the Deploy page.
    auto db = support::Db::open(folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    // A finished run is made up without training. Its dir 'r1' has to match the runs/r1 folder
    // filled below, and its class list is the same as the one in model.json.
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
                           "VALUES ('r1', 'ultralytics', 'detect', 'done', '{\"classes\":[\"helmet\"]}', 0.61, 0)"));
  }
  // A run exported before: the upload sends its model.onnx as it stands.
  testkit::write_text(folder / "runs/r1/best.pt", "weights");
  // The final check looks for this very text in the request body, so a fresh export or a changed
  // file would be noticed.
  testkit::write_text(folder / "runs/r1/model.onnx", "fake onnx");
  testkit::write_text(folder / "runs/r1/model.json", R"({"classes":["helmet"]})");
  w.js("localStorage.setItem('tloom.vistary', '1')");
  w.set_ui_language("zh");
  ASSERT_TRUE(w.wait_for("[data-nav=\"deploy\"]:not([disabled])", 20s));
  testkit::click_settled(w, "[data-nav=\"deploy\"]");
  ASSERT_TRUE(w.click_text_until("导出模型", "return !!document.querySelector('[data-card=\"platform-upload\"]')", 20s))
      << testkit::text_of(w, "body");
  ASSERT_TRUE(w.wait_for_text("还没有上传过模型", 20s)) << testkit::text_of(w, "[data-card=\"platform-upload\"]");
  // The suggested name joins the project's name "gate" and the run's dir "r1".
  EXPECT_EQ(w.js("return document.querySelector('[data-field=\"upload-name\"]').value"), "gate r1");

  testkit::press(w, "[data-action=\"upload\"]");
  // The pending state must be seen before the ready one; a panel that jumped straight to ready
  // would fail here.
  ASSERT_TRUE(w.wait_for("[data-testid=\"upload-result\"][data-status=\"pending\"]", 30s))
      << testkit::text_of(w, "[data-card=\"platform-upload\"]");
  ASSERT_TRUE(w.wait_for_text("已上传，平台正在校验", 10s));
  ASSERT_TRUE(w.wait_for("[data-testid=\"upload-result\"][data-status=\"ready\"]", 60s))
      << w.screenshot("vistary-upload").string();
  EXPECT_TRUE(w.wait_for_text("已上传，校验通过"));
  EXPECT_TRUE(w.wait_for_text("编码 cm-1"));
  EXPECT_EQ(testkit::text_of(w, "[data-model=\"m1\"] .ant-tag-success"), "校验通过");
  w.screenshot("vistary-uploaded");

  std::vector<json> posts;
  // The log holds other requests as well, such as the model list, so only the uploads are picked
  // out. Exactly one is allowed: following the check must not send the model again.
  for (auto& e : fake.log())
    if (e["method"] == "POST" && e["path"] == "/v1/custom-models") posts.push_back(e);
  ASSERT_EQ(posts.size(), 1u);
  // A missing header becomes an empty text and fails the comparison. The expected token is the key
  // written to the settings above.
  EXPECT_EQ(testkit::FakePlatform::header(posts[0], "Authorization").value_or(""), "Bearer vy-test-key");
  // In a multipart body a blank line ends the part's headers and a line break precedes the next
  // boundary. Matching both shows that the file's content went out with nothing added around it.
  EXPECT_NE(testkit::FakePlatform::body(posts[0]).find("\r\n\r\nfake onnx\r\n"), std::string::npos);
}

}  // namespace window_vistary_test
