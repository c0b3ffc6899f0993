// The Train page in the real window with the fake worker: a long training is followed live and
// stopped, a short one ends done with a desktop notification and is exported to ONNX, the two are
// compared and the stopped one is deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_window.hpp"
#include "window_steps.hpp"
#include "desktop_bus.hpp"
#include "fake_runtime.hpp"
#include "image_fixtures.hpp"

namespace window_train_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// Exact match against the first tag of the run card. While no card is drawn the expression is
// undefined, which equals no text, so the wait goes on until a card appears or the timeout runs
// out.
bool status_tag_is(AppWindow& w, const std::string& text, std::chrono::milliseconds timeout) {
  return w.wait_until("return document.querySelector('.run-card .ant-tag')?.textContent === arguments[0]", timeout,
                      sorted_json::array({text}));
}

// Types the number of epochs and waits until the form holds it.
void set_epochs(AppWindow& w, int epochs) {
  // The test id may sit on the input itself or on an element around it. querySelector takes
  // whichever matches first, and both the typing and the reading back use this one selector.
  const std::string css = "input[data-testid=\"epochs\"], [data-testid=\"epochs\"] input";
  const std::string want = std::to_string(epochs);
  // Each of the five attempts selects the whole field again and waits up to 3 s for the exact
  // number, so a failure takes about 15 s before the throw.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // An empty field is refilled by the form, so the old number is selected and typed over.
    w.js("const e = document.querySelector(arguments[0]); e.focus(); e.select();", sorted_json::array({css}));
    // The keys carry no selector: they go to the element with the focus, which is why the script
    // above focuses the field first.
    w.press(want);
    if (w.wait_until("return document.querySelector(arguments[0])?.value === arguments[1]", 3s,
                     sorted_json::array({css, want})))
      return;
  }
  // A run must not start with the wrong number of epochs, so this ends the test. The live value is
  // added to the message because outerHTML does not show what was typed.
  throw std::runtime_error("the epochs field does not take " + want + ": " +
                           w.js("const e = document.querySelector(arguments[0]); return e ? e.outerHTML + ' = ' + e.value : 'none'",
                                sorted_json::array({css}))
                               .dump());
}

}  // namespace

TEST(WindowTrain, FollowStopExportCompareAndDelete) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(testkit::kDbusDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
  // Built before the window because its address goes into the window's environment. Locals are
  // destroyed in reverse order, so the bus also outlives the window.
  testkit::NotificationBus bus;
  testkit::FakeRuntime f;
  f.add_stub("torch");
  // Five steps of 50 ms per epoch: the long run cannot end before it is stopped.
  f.scenario({{"train", {{{"job_opts", {{"iters", 5}, {"delay", 0.05}}}}, {{"default", true}}}}});
  const fs::path python = f.install_python();
  testkit::TempDir pictures;
  // The pictures are 96, 112 and 128 pixels wide, so no two files are the same.
  for (int i = 0; i < 3; ++i)
    testkit::write_file(pictures / ("pic" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(96 + 16 * i, 64, 3), 96 + 16 * i, 64));

  AppWindow::Options o;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"NO_AT_BRIDGE", "1"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"python", python.string()}}}});
  ok(w, "create_project", {{"parent", w.home().string()}, {"name", "train"}, {"task", "detect"}});
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  // Annotations refer to a label by its id, so the label has to exist before the boxes are saved.
  int64_t helmet = ok(w, "add_label", {{"name", "helmet"}, {"color", "#ff0000"}})["id"];
  for (auto& id : ok(w, "list_image_ids", {{"status", nullptr}}))
    ok(w, "save_annotations",
       {{"imageId", id}, {"annotations", {{{"type", "bbox"}, {"labelId", helmet}, {"data", {4, 4, 20, 20}}}}}});
  // Everything so far came in through backend calls and not through the page's own controls, so
  // the page is loaded again before it is used.
  w.reload();
  ASSERT_TRUE(w.wait_for("[data-nav=\"train\"]:not([disabled])", 15s));
  click_settled(w, "[data-nav=\"train\"]");
  ASSERT_TRUE(w.wait_for(".train-page", 15s));
  ASSERT_TRUE(w.wait_for_text("还没有训练记录", 15s)) << text_of(w, ".train-page");
  ASSERT_TRUE(w.wait_for("[data-testid=\"start\"]:not([disabled])", 60s)) << text_of(w, ".train-page");

  // A long run: live progress, curves and log, then a stop.
  set_epochs(w, 500);
  // With 500 epochs of 5 steps at 0.05 s, this run needs at least 125 s to end by itself.
  w.click("[data-testid=\"start\"]");
  ASSERT_TRUE(w.wait_for_text("已开始训练", 30s)) << text_of(w, "body");
  // The 5 is the scenario's "iters": "本轮 3/5" matches, for example. An empty string stands in
  // until the progress block exists, so the test waits and does not raise a script error.
  ASSERT_TRUE(w.wait_until("return /本轮 \\d+\\/5/.test(document.querySelector('.train-progress')?.innerText ?? '')", 60s))
      << text_of(w, ".run-card");
  EXPECT_TRUE(w.wait_for(".train-progress .ant-progress"));
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.line-chart polyline').length >= 2", 60s))
      << "no curves";
  // The label added through the backend has to turn up in the training log, which ties the run to
  // this project's classes.
  EXPECT_TRUE(w.wait_until("return document.querySelector('.logbox')?.textContent.includes('classes: helmet')", 30s))
      << text_of(w, ".logbox");
  w.screenshot("train-running");
  EXPECT_TRUE(w.wait_until("return document.querySelector('[data-testid=\"start\"]').disabled")) << "a second start";
  auto runs = ok(w, "list_runs");
  ASSERT_EQ(runs.size(), 1u);
  // Kept because the list holds two runs later on, and this id then finds the row to delete and
  // its folder.
  const int64_t stopped = runs[0]["id"];
  EXPECT_EQ(runs[0]["config"]["epochs"], 500);
  click_settled(w, ".run-card button.ant-btn-dangerous");
  // Stopping has two stages: the page first says that the current batch is being finished, and
  // only later does the tag change, hence the longer wait that follows.
  ASSERT_TRUE(w.wait_for_text("正在停止，当前这批算完就停", 20s)) << text_of(w, "body");
  ASSERT_TRUE(status_tag_is(w, "已停止", 90s)) << text_of(w, ".run-card");
  // A timeout of zero only looks at what has arrived by now. It comes after the tag has changed,
  // when the run has already ended.
  EXPECT_TRUE(bus.service.wait_for(1, 0ms).empty()) << "no notification for a stopped run";

  // A short run ends done, tells the desktop and is exported.
  set_epochs(w, 2);
  ASSERT_TRUE(w.wait_for("[data-testid=\"start\"]:not([disabled])", 30s));
  w.click("[data-testid=\"start\"]");
  // The card still shows the stopped run at first. Its tag reads "已停止", so the exact comparison
  // cannot pass on the old run.
  ASSERT_TRUE(status_tag_is(w, "完成", 120s)) << text_of(w, ".run-card");
  auto shown = bus.service.wait_for(1, 30s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Tagloom 训练完成");
  EXPECT_EQ(shown[0].body, "可以去评估页看效果，或者用训好的模型预标注剩下的图");
  w.click_text("导出 ONNX", "button", 20s);
  ASSERT_TRUE(w.wait_for_text("已导出 ONNX", 60s)) << text_of(w, "body");
  EXPECT_NE(text_of(w, ".ant-modal-confirm-content").find("model.onnx"), std::string::npos);
  // A closed dialog can stay in the document, so the check is that none is displayed: offsetParent
  // is null for an element that is not rendered. An open dialog would cover the buttons needed
  // next.
  ASSERT_TRUE(w.click_until(".ant-modal-confirm-btns .ant-btn-primary",
                            "return ![...document.querySelectorAll('.ant-modal-confirm-content')].some(e => e.offsetParent !== null)"));
  ASSERT_TRUE(w.wait_until("return [...document.querySelectorAll('.run-card button')].some(b => "
                           "b.innerText.trim() === '重新导出 ONNX')",
                           20s));

  // Both runs compared, then the stopped one deleted.
  runs = ok(w, "list_runs");
  ASSERT_EQ(runs.size(), 2u);
  for (auto& r : runs) {
    // The row key is the run's id. The selector holds only double quotes, so it fits into the
    // single-quoted script below, where the appended class narrows it to a ticked box.
    const std::string box = ".run-list tr[data-row-key=\"" + std::to_string(r["id"].get<int64_t>()) + "\"] .ant-checkbox";
    ASSERT_TRUE(w.click_until(box, "return !!document.querySelector('" + box + ".ant-checkbox-checked')"))
        << text_of(w, ".run-list");
  }
  // The number in the button's text confirms that both ticks were counted.
  w.click_text("对比所选（2）");
  ASSERT_TRUE(w.wait_for_text("训练对比（2 次）", 20s)) << text_of(w, "body");
  EXPECT_TRUE(w.wait_for_text("加粗的是这几次训练不一样的地方。"));
  w.screenshot("train-compare");
  // Wraps hidden with display: none belong to dialogs closed earlier, and their close buttons
  // cannot be clicked.
  ASSERT_TRUE(w.click_until(".ant-modal-wrap:not([style*=\"display: none\"]) .ant-modal-close",
                            "return !document.body.innerText.includes('训练对比（2 次）')"));

  // The delete button acts on the run in the card, so the stopped run is brought there and its tag
  // is checked before anything is deleted.
  click_settled(w, ".run-list tr[data-row-key=\"" + std::to_string(stopped) + "\"] td:nth-child(3)");
  ASSERT_TRUE(status_tag_is(w, "已停止", 20s)) << text_of(w, ".run-card");
  // Picked by id, so the order of the list does not matter, and read now because the entry is gone
  // after the deletion.
  const fs::path stopped_dir = runs[0]["id"] == stopped ? runs[0]["dir"].get<std::string>() : runs[1]["dir"].get<std::string>();
  click_settled(w, ".run-card button[aria-label=\"delete\"]");
  ASSERT_TRUE(w.click_until(".ant-modal-confirm-btns .ant-btn-dangerous",
                            "return document.querySelectorAll('.run-list .ant-table-tbody tr.ant-table-row').length === 1"));
  runs = ok(w, "list_runs");
  ASSERT_EQ(runs.size(), 1u);
  // The run left over must be the short one: it is done and has its ONNX file, while the other's
  // folder is gone from the disk.
  EXPECT_EQ(runs[0]["status"], "done");
  EXPECT_EQ(runs[0]["hasOnnx"], true);
  EXPECT_FALSE(fs::exists(stopped_dir));
}

}  // namespace window_train_test
