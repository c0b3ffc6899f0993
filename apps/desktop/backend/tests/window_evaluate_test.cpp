// The evaluation tools in the real window with the fake worker: a trained run is evaluated on the
// Evaluate page, which shows its cards, recommended threshold and errors; a false-positive test
// over a short video is stopped early and its alarm frames go back in as negatives; on the Train
// page an ONNX file is inspected and imported as a run and the augmentations are previewed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "image_fixtures.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "video_fixtures.hpp"
#include "window_steps.hpp"

namespace window_evaluate_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// An unopenable file yields the text "null", which parses to a JSON null. A missing result file
// then shows as a failed comparison and not as a parse error.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("null");
}

// The images are in listing order. The tests use them to aim an error at the second picture and to
// tell the original pictures from those added later.
struct EvalProject {
  fs::path folder;
  std::vector<int64_t> images;
};

// A detection project of three pictures, each with one box of `label`.
EvalProject labelled_project(AppWindow& w, testkit::FakeRuntime& f, const testkit::TempDir& pictures,
                             const std::string& label) {
  // The widths are 96, 112 and 128, so the pictures differ from one another.
  for (int i = 0; i < 3; ++i)
    testkit::write_file(pictures.path() / ("site" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(96 + 16 * i, 64, 3 + i), 96 + 16 * i, 64));
  // The fake interpreter is stored in the settings first, ahead of anything that would start a
  // worker.
  ok(w, "save_settings", {{"settings", {{"python", f.install_python().string()}}}});
  EvalProject p;
  p.folder = ok(w, "create_project", {{"parent", w.home().string()}, {"name", "site"}, {"task", "detect"}})["path"]
                 .get<std::string>();
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  int64_t id = ok(w, "add_label", {{"name", label}, {"color", "#e5534b"}})["id"];
  for (auto& image : ok(w, "list_image_ids", {{"status", nullptr}})) {
    p.images.push_back(image.get<int64_t>());
    // The box, 20 by 20 at (4, 4), fits in the smallest picture, 96 by 64.
    ok(w, "save_annotations",
       {{"imageId", image}, {"annotations", {{{"type", "bbox"}, {"labelId", id}, {"data", {4, 4, 20, 20}}}}}});
  }
  return p;
}

// Clicks in a dialog land only once it has slid in, so the click is repeated until `done` holds.
bool confirm_until(AppWindow& w, const std::string& done) {
  // `done` also ends the clicking, so it has to describe what the confirmation brings about, not
  // the dialog itself.
  return w.click_until(".ant-modal-confirm-btns .ant-btn-primary", done, 20s);
}

}  // namespace

TEST(WindowEvaluate, EvaluatesARunThenTestsItForFalseAlarmsAndKeepsTheFramesAsNegatives) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  f.scenario(sorted_json::object());  // the window takes the scenario's place from its environment
  testkit::TempDir pictures;
  AppWindow w;
  // The checks compare the page's Chinese texts, so the language is fixed beforehand.
  w.set_ui_language("zh");
  auto p = labelled_project(w, f, pictures, "person");
  // A fatal failure inside the helper does not end the test by itself; this stops it before a
  // half-made project is used.
  ASSERT_FALSE(HasFatalFailure());
  {
    // The run is written straight into the project's database, so no training has to take place.
    // The inner scope closes this second connection before the app goes on using the file.
    auto db = support::Db::open(p.folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                           "VALUES ('r1', 'ultralytics', 'detect', 'done', '{}', 0)"));
  }
  // The run needs a weights file to be evaluated; its contents do not matter, as the fake worker
  // does the evaluating.
  testkit::write_text(p.folder / "runs/r1/best.pt", "weights");
  // One error on the second picture; the test ticks slowly over a long video so it can be stopped.
  f.scenario(sorted_json::parse(R"({
    "evaluate": [{"job_opts": {"map50": 0.42, "errors": [{"imageId": )" + std::to_string(p.images[1]) + R"(, "missed": 1, "extra": 2}]}},
                 {"default": true}],
    "fptest": [{"job_opts": {"delay": 0.15, "video_seconds": 600}}, {"default": true}]
  })"));
  const fs::path video = testkit::make_clip(f.dir() / "clips" / "quiet.mp4", 1.0);

  // The run was added without the page knowing, so the page is loaded again to pick it up.
  w.reload();
  ASSERT_TRUE(w.wait_for("[data-nav=\"eval\"]:not([disabled])", 15s));
  click_settled(w, "[data-nav=\"eval\"]");
  ASSERT_TRUE(w.wait_for("[data-testid=\"eval-empty\"]", 15s)) << text_of(w, "body") << w.invoke("list_runs").dump();
  // The run has a row and weights but no evaluation yet, and the page must say so instead of
  // showing empty cards.
  EXPECT_NE(text_of(w, "[data-testid=\"eval-empty\"]").find("这次训练没有评估结果"), std::string::npos);

  // The evaluation: four cards from the worker's numbers, the threshold it recommends, one error.
  ASSERT_TRUE(w.click_until("[data-testid=\"eval-run\"]", "return !!document.querySelector('[data-testid=\"eval-cards\"]')",
                            60s))
      << text_of(w, "body");
  EXPECT_TRUE(w.wait_for_text("评估完成", 10s));
  const auto kpis = w.js("return [...document.querySelectorAll('[data-testid=\"eval-cards\"] .kpi')].map(e => e.innerText.trim())");
  // The first card is the 0.42 from the scenario, padded to three decimals; the other three are
  // figures the scenario does not set.
  EXPECT_EQ(kpis, sorted_json::parse(R"(["0.420", "0.400", "80.0%", "70.0%"])")) << kpis.dump();
  EXPECT_NE(text_of(w, "[data-testid=\"eval-description\"]").find("重新评估"), std::string::npos)
      << text_of(w, "[data-testid=\"eval-description\"]");
  const std::string threshold = text_of(w, "[data-testid=\"threshold-card\"]");
  EXPECT_NE(threshold.find("推荐"), std::string::npos) << threshold;
  // The same 0.35 must turn up later as the confidence stored with the false-positive test.
  EXPECT_NE(threshold.find("0.35"), std::string::npos) << threshold;
  EXPECT_TRUE(w.wait_for("[data-testid=\"threshold-point\"]"));
  EXPECT_EQ(w.js("return document.querySelectorAll('[data-testid=\"eval-errors\"] .thumb').length"), 1);
  EXPECT_EQ(text_of(w, "[data-testid=\"eval-errors\"] .thumb .nm"), "漏 1 误 2");
  // The filter counts pictures, not boxes: one picture has misses.
  EXPECT_NE(text_of(w, "[data-testid=\"error-filter\"]").find("有漏检 1"), std::string::npos);
  auto runs = ok(w, "list_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["bestMap50"].is_null()) << "a trained run keeps its own metric: " << runs[0].dump();
  EXPECT_TRUE(fs::exists(p.folder / "runs/r1/eval.json"));
  w.screenshot("evaluate-result");

  // The false-positive test: the video comes from the picker, runs at the recommended threshold
  // and is stopped once a few alarms came in.
  w.add_dialog_answer(video.string());
  ASSERT_TRUE(w.click_until("[aria-label=\"pick-video\"]",
                            "return document.querySelector('[data-testid=\"fp-source\"]')?.value === " +
                                sorted_json(video.string()).dump(),
                            20s))
      << text_of(w, "[data-testid=\"fp-panel\"]");
  ASSERT_TRUE(w.click_until("[data-testid=\"fp-start\"]", "return !!document.querySelector('[data-testid=\"fp-stop\"]')", 20s))
      << text_of(w, "[data-testid=\"fp-panel\"]");
  // Two alarms have to be in before the stop, so that the stopped test has something to keep as
  // negatives.
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('[data-testid=\"fp-alarms\"] .thumb').length >= 2", 60s))
      << text_of(w, "[data-testid=\"fp-panel\"]");
  EXPECT_TRUE(w.wait_until("return /已测 \\d+ 秒 · 报警 \\d+ 次/.test(document.querySelector('[data-testid=\"fp-progress\"]')?.innerText ?? '')", 10s))
      << text_of(w, "[data-testid=\"fp-panel\"]");
  ASSERT_TRUE(w.click_until("[data-testid=\"fp-stop\"]", "return !!document.querySelector('[data-testid=\"fp-result\"]')", 30s))
      << text_of(w, "[data-testid=\"fp-panel\"]");
  const auto records = f.records();
  int fp_jobs = 0;
  // The clicks above may be repeated until the stop button appears, so the count shows that they
  // started a single job. The check for an empty argv comes first because the next one reads its
  // first element.
  for (auto& r : records) fp_jobs += !r["argv"].empty() && r["argv"][0] == "fptest";
  EXPECT_EQ(fp_jobs, 1);
  auto stored = sorted_json::parse(file_text(p.folder / "runs/r1/fptest.json"));
  // Only the file name is stored, not the full path that the picker returned.
  EXPECT_EQ(stored["source"], "quiet.mp4") << stored.dump();
  EXPECT_EQ(stored["conf"], 0.35) << stored.dump();
  // Every alarm of the reply is on the panel.
  const std::string alarms_kpi = "return document.querySelectorAll('[data-testid=\"fp-result\"] .kpi')[1]?.innerText.trim()";
  // The alarm count is read from the second card of the result and used as the expected number
  // from here on, since how many arrive before the stop varies between runs.
  const auto reported = w.js(alarms_kpi).get<std::string>();
  const int alarms = std::stoi(reported);
  ASSERT_GE(alarms, 2) << reported;
  ASSERT_LT(alarms, 60) << "the test ran to its end instead of stopping";
  // The thumbnails are waited for, as the last of them may appear after the result does.
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('[data-testid=\"fp-alarms\"] .thumb').length === " +
                               std::to_string(alarms),
                           10s))
      << reported << " / " << text_of(w, "[data-testid=\"fp-panel\"]");
  EXPECT_NE(text_of(w, "[data-testid=\"fp-per-class\"]").find("person"), std::string::npos)
      << text_of(w, "[data-testid=\"fp-per-class\"]");
  w.screenshot("evaluate-fp-stopped");

  // The alarm frames become reviewed images without annotations.
  ASSERT_TRUE(w.click_until("[data-testid=\"fp-negatives\"]", "return !!document.querySelector('.ant-modal-confirm-btns')", 20s));
  // The dialog must name the same number as the result card; it is asked for before anything is
  // added.
  EXPECT_NE(text_of(w, ".ant-modal-confirm-title").find("把 " + std::to_string(alarms) + " 张误报帧加进数据集？"),
            std::string::npos)
      << text_of(w, ".ant-modal-confirm");
  // The message carries the number really added, so it also confirms that no frame was left out.
  ASSERT_TRUE(confirm_until(w, "return document.body.innerText.includes('已加入 " + std::to_string(alarms) + " 张负样本')"))
      << text_of(w, "body");
  auto all = ok(w, "list_image_ids", {{"status", nullptr}});
  // With five alarms, say, the list must hold 3 + 5 = 8 images.
  EXPECT_EQ(all.size(), 3u + alarms);
  int negatives = 0;
  for (auto& id : all) {
    // The three original pictures are passed over; what is left must be the added frames.
    if (std::find(p.images.begin(), p.images.end(), id.get<int64_t>()) != p.images.end()) continue;
    auto a = ok(w, "load_annotations", {{"imageId", id}});
    // Both parts matter: "reviewed" marks the frame as looked at, and the empty list says that
    // nothing is in it. An empty list alone would look like a picture not yet labelled.
    EXPECT_EQ(a["status"], "reviewed") << a.dump();
    EXPECT_TRUE(a["annotations"].empty()) << a.dump();
    ++negatives;
  }
  // Together with the total above, this shows that the three originals are still in the list.
  EXPECT_EQ(negatives, alarms);
}

TEST(WindowEvaluate, TrainPageImportsAnOnnxModelAndPreviewsTheAugmentations) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  f.add_stub("torch");  // the training form, and with it the augmentations, needs a training setup
  testkit::TempDir pictures;
  AppWindow w;
  w.set_ui_language("zh");
  auto p = labelled_project(w, f, pictures, "person");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path model = f.dir() / "models" / "yard-v3.onnx";
  // The file only has to exist; the class names "person" and "car" come from the fake worker, not
  // from these bytes.
  testkit::write_text(model, "not really onnx");
  // YOLOX, the default, brings its own augmentations; a torchvision model shows the panel.
  w.js("localStorage.setItem('tloom.trainConfig.detect', JSON.stringify({model: 'frcnn_mobilenet'}))");

  // The model choice was put into localStorage from outside the page's own code, so a reload is
  // needed for the page to start with it.
  w.reload();
  ASSERT_TRUE(w.wait_for("[data-nav=\"train\"]:not([disabled])", 15s));
  click_settled(w, "[data-nav=\"train\"]");
  ASSERT_TRUE(w.wait_for(".train-page", 15s));
  ASSERT_TRUE(w.wait_for_text("还没有训练记录", 15s)) << text_of(w, ".train-page");

  // The file is read by the worker; the project's "person" is ticked, the model's "car" is not.
  ASSERT_TRUE(w.click_until("[data-testid=\"import-external\"]", "return !!document.querySelector('[data-testid=\"onnx-pick\"]')", 20s));
  // Queued first, for the click on the picker just below.
  w.add_dialog_answer(model.string());
  ASSERT_TRUE(w.click_until("[data-testid=\"onnx-pick\"]", "return !!document.querySelector('[data-testid=\"onnx-ticks\"]')", 30s))
      << text_of(w, ".ant-modal") << w.invoke("inspect_onnx", {{"path", model.string()}}).dump();
  // The name field is filled in from the file name without its extension.
  EXPECT_EQ(w.js("return document.querySelector('[data-testid=\"onnx-name\"]')?.value"), "yard-v3");
  // Each entry becomes its text plus ":on" or ":off", so a single comparison covers the order, the
  // names and the ticks. The check mark belongs to the text of the class that matches a project
  // label.
  EXPECT_EQ(w.js("return [...document.querySelectorAll('[data-testid=\"onnx-ticks\"] .ant-checkbox-wrapper')]"
                 ".map(e => e.innerText.trim() + (e.querySelector('.ant-checkbox-checked') ? ':on' : ':off'))"),
            sorted_json::parse(R"(["person ✓:on", "car:off"])"));
  ASSERT_TRUE(w.click_until(".ant-modal-footer .ant-btn-primary:not([disabled])",
                            "return document.body.innerText.includes('已导入，可以在标注页用它预标注，或在评估页评估')", 20s))
      << text_of(w, ".ant-modal");
  auto runs = ok(w, "list_runs");
  // The project had no run before, so this one can only be the import.
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["engine"], "external");
  EXPECT_EQ(runs[0]["status"], "done");
  EXPECT_EQ(runs[0]["hasWeights"], true);
  const fs::path dir = runs[0]["dir"].get<std::string>();
  EXPECT_TRUE(fs::exists(dir / "model.onnx"));
  auto stored = sorted_json::parse(file_text(dir / "model.json"));
  // All of the model's classes are kept, in their order, while `use` holds the positions of the
  // ticked ones: 0 for "person", without the 1 of "car".
  EXPECT_EQ(stored["classes"], sorted_json::parse(R"(["person", "car"])")) << stored.dump();
  EXPECT_EQ(stored["use"], sorted_json::parse("[0]")) << stored.dump();
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.run-list .ant-table-tbody tr.ant-table-row').length === 1", 20s))
      << text_of(w, ".run-list");
  EXPECT_NE(text_of(w, ".run-list").find("yard-v3（外部）"), std::string::npos) << text_of(w, ".run-list");

  // The advanced settings hold the augmentations; their preview shows each labelled picture twice.
  ASSERT_TRUE(w.wait_for("[data-testid=\"start\"]:not([disabled])", 60s)) << text_of(w, ".train-page");
  // The preview button is reached in steps: the link shows the advanced section, its header
  // unfolds it, and only then is the button in the page. Each click waits for what the next one
  // needs.
  ASSERT_TRUE(w.click_text_until("高级设置：输入尺寸、批大小、数据增强、设备 ▾",
                                 "return !!document.querySelector('.train-advanced .ant-collapse-header')", 20s))
      << w.js("return [...document.querySelectorAll('.train-page a')].map(a => a.innerText).join('|') + ' / ' + "
              "(document.querySelector('.train-advanced')?.innerText ?? 'no advanced')").dump();
  ASSERT_TRUE(w.click_until(".train-advanced .ant-collapse-header",
                            "return !!document.querySelector('[data-testid=\"aug-preview\"]')", 20s))
      << text_of(w, ".train-advanced");
  ASSERT_TRUE(w.click_until("[data-testid=\"aug-preview\"]", "return document.querySelectorAll('.aug-grid img').length > 0", 60s))
      << text_of(w, "body");
  // Two images for each of the three pictures makes six.
  EXPECT_EQ(w.js("return document.querySelectorAll('.aug-grid img').length"), 2 * int(p.images.size()));
  // every() is true for an empty list, so this says something only together with the count above.
  EXPECT_EQ(w.js("return [...document.querySelectorAll('.aug-grid img')].every(i => i.src.startsWith('data:image/jpeg;base64,'))"),
            true);
  int previews = 0;
  // One worker job delivers all six images, and the repeated clicks must not have started another.
  for (auto& r : f.records()) previews += !r["argv"].empty() && r["argv"][0] == "augpreview";
  EXPECT_EQ(previews, 1);
  w.screenshot("train-aug-preview");
}

}  // namespace window_evaluate_test
