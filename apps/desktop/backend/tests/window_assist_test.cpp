// Assisted labelling in the real window with the fake worker's predictor: proposals for the open
// image, pre-labelling of every waiting image with its progress and summary, an outline from one
// click accepted with Enter, and the most-uncertain picker opening the editor on its queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "image_fixtures.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "window_editor.hpp"
#include "window_steps.hpp"

namespace window_assist_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

using namespace testkit::editor_window;

namespace {

constexpr const char* kObjects = "return document.querySelectorAll('.objects-section .obj').length";

struct AssistProject {
  fs::path folder;
  int64_t run = 0;
};

// A detection project of three pictures with a finished run that has weights.
AssistProject assist_project(AppWindow& w, testkit::FakeRuntime& f, const testkit::TempDir& pictures) {
  for (int i = 0; i < 3; ++i)
    testkit::write_file(pictures.path() / ("street" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(kW, kH, 3 + i), kW, kH));
  ok(w, "save_settings", {{"settings", {{"python", f.install_python().string()}}}});
  fs::create_directories(w.home() / "projects");
  AssistProject p;
  p.folder = ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "street"}, {"task", "detect"}})
                 ["path"]
                     .get<std::string>();
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  ok(w, "add_label", {{"name", "car"}, {"color", "#e5534b"}});
  auto db = support::Db::open(p.folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
  EXPECT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                         "VALUES ('r1', 'ultralytics', 'detect', 'done', '{}', 0)"));
  p.run = db.last_insert_rowid();
  fs::create_directories(p.folder / "runs/r1");
  testkit::write_file(p.folder / "runs/r1/best.pt", "weights");
  return p;
}

}  // namespace

TEST(WindowAssist, ProposalsForTheImageAndPreLabellingEveryWaitingImage) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  // Each request's answer is held back a little, so the progress of the batch can be seen.
  f.scenario({{"serve", {{"classes", {"car"}}, {"cmds", {{"predict", json::parse(R"([{"sleep": 0.3}, {"default": true}])")}}}}}});
  testkit::TempDir pictures;
  AppWindow w;
  w.set_ui_language("zh");
  auto p = assist_project(w, f, pictures);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  ASSERT_TRUE(w.wait_for("[data-act=\"predict\"]:not([disabled])", 15s))
      << ok(w, "list_runs").dump() << text_of(w, ".annot-side");

  // The model's box comes in as a proposal on this image only.
  // A second press would ask again, so this one is not repeated; the panel's button does not move.
  w.click("[data-act=\"predict\"]");
  ASSERT_TRUE(w.wait_until(std::string(kObjects) + " === 1", 30s)) << text_of(w, ".annot-side");
  EXPECT_EQ(f.serve_requests().size(), 1u);
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '已保存'", 10s));
  const auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  auto first = ok(w, "load_annotations", {{"imageId", ids[0]}})["annotations"];
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0]["source"], "model");
  EXPECT_EQ(first[0]["data"], json::parse("[10, 20, 30, 40]"));

  // Pre-labelling takes the images still waiting: the other two, in one request.
  ASSERT_TRUE(w.click_until("[data-act=\"prelabel\"]", "return !!document.querySelector('.prelabel-start')", 10s));
  w.click(".prelabel-start");
  EXPECT_TRUE(w.wait_for(".prelabel-progress", 10s)) << text_of(w, ".annot-side");
  ASSERT_TRUE(w.wait_for_text("已预标注 2 张图片，共 2 个框", 30s)) << text_of(w, "body");
  for (size_t i = 1; i < 3; ++i) {
    auto a = ok(w, "load_annotations", {{"imageId", ids[i]}});
    ASSERT_EQ(a["annotations"].size(), 1u) << a.dump();
    EXPECT_EQ(a["annotations"][0]["source"], "model");
    EXPECT_EQ(a["status"], "todo");
  }
  EXPECT_EQ(w.js(kObjects), 1);
  w.screenshot("assist-prelabelled");
}

TEST(WindowAssist, AnOutlineFromOneClickAndThePickersQueue) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  // Outlines need the segmentation model's modules, which the check finds as stubs.
  f.add_stub("transformers");
  f.add_stub("scipy");
  f.scenario({{"serve", {{"classes", {"car"}}}}});
  testkit::TempDir pictures;
  AppWindow w;
  w.set_ui_language("zh");
  assist_project(w, f, pictures);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(open_editor(w));

  // One click asks for an outline; Enter takes it as a box of the current class.
  w.press("s");
  ASSERT_TRUE(w.wait_for(".sam-hint", 5s)) << text_of(w, ".annot-stage, body");
  const auto at = to_screen(w, 400, 300);
  drag(w, at, at);
  ASSERT_TRUE(w.wait_until("return document.querySelector('.sam-hint')?.textContent.includes('已选出目标')", 30s))
      << text_of(w, ".sam-hint") << " / " << text_of(w, ".ant-message");
  auto sent = f.serve_requests();
  ASSERT_EQ(sent.size(), 1u);
  auto request = json::parse(sent[0]["raw"].get<std::string>());
  EXPECT_EQ(request["cmd"], "sam");
  w.press(testkit::key::kEnter);
  ASSERT_TRUE(w.wait_until(std::string(kObjects) + " === 1", 10s)) << text_of(w, ".annot-side");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '已保存'", 10s));
  const auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  auto saved = ok(w, "load_annotations", {{"imageId", ids[0]}})["annotations"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["type"], "bbox");

  // The picker ranks the two images still waiting and opens the editor on them.
  click_settled(w, "[data-nav=\"data\"]");
  ASSERT_TRUE(w.wait_for(".page[data-page=\"data\"]", 15s));
  ASSERT_TRUE(choose_from_menu(w, "[data-menu=\"manage\"]", "挑选最值得标的图（用模型）",
                               "return !!document.querySelector('[data-pick=\"start\"]')"));
  ASSERT_TRUE(w.click_until("[data-pick=\"start\"]",
                            "return !!document.querySelector('[data-pick=\"annotate\"]:not([disabled])')", 30s))
      << text_of(w, ".ant-modal");
  EXPECT_TRUE(w.wait_until("return document.querySelector('.ant-modal')?.innerText.includes('1. ')", 5s));
  ASSERT_TRUE(w.click_until("[data-pick=\"annotate\"]", "return !!document.querySelector('.annot-canvas')", 15s));
  ASSERT_TRUE(w.wait_until("return [...document.querySelectorAll('.ant-segmented-item')]"
                           ".some(e => e.textContent.startsWith('模型挑选'))",
                           10s))
      << text_of(w, ".annot-top");
  w.screenshot("assist-picker-queue");
}

}  // namespace window_assist_test
