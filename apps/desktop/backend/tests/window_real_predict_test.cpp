// "预测本图" in the real window with the real model worker (worker/ at the repository root) and
// Debian's Python, which has torch: the program trains a detector on pictures of shapes, and the
// editor's prediction of a new picture puts the model's box on the shape drawn there.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <filesystem>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "synth_pictures.hpp"
#include "support/fs_util.hpp"
#include "window_editor.hpp"
#include "window_steps.hpp"

namespace window_real_predict_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

using namespace testkit::editor_window;

namespace {

double iou(const json& a, const json& b) {
  double ax = a[0], ay = a[1], aw = a[2], ah = a[3], bx = b[0], by = b[1], bw = b[2], bh = b[3];
  double iw = std::max(0.0, std::min(ax + aw, bx + bw) - std::max(ax, bx));
  double ih = std::max(0.0, std::min(ay + ah, by + bh) - std::max(ay, by));
  return iw * ih / (aw * ah + bw * bh - iw * ih);
}

}  // namespace

TEST(WindowRealWorker, PredictThisImageWithARunTrainedHere) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  const fs::path data = dir / "shapes", fresh = dir / "fresh";
  ASSERT_EQ(testkit::run_synth("synth.make_detection('" + data.string() + "', n_train=48, n_val=8, size=128, seed=0)"), 0);
  ASSERT_EQ(testkit::run_synth("synth.make_detection('" + fresh.string() + "', size=128, seed=3, splits={'new': 1})"), 0);
  auto drawn = json::parse(read_file(fresh / "annotations/instances_new.json").value())["annotations"];
  ASSERT_FALSE(drawn.empty());

  const fs::path py = testkit::system_python_in(dir.path());
  AppWindow::Options o;
  // Pretrained weights are not fetched: the run starts from scratch at once; two threads, as the
  // machine is shared.
  o.env = {{"TAGLOOM_OFFLINE", "1"}, {"OMP_NUM_THREADS", "2"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  ok(w, "save_settings", {{"settings", {{"python", py.string()}}}});
  fs::create_directories(w.home() / "projects");
  ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "shapes"}, {"task", "detect"}});
  ok(w, "import_dataset", {{"dir", data.string()}});
  std::map<int64_t, std::string> label_name;
  for (auto& l : ok(w, "list_labels")) label_name[l["id"]] = l["name"];

  const int64_t run = ok(w, "start_training", {{"config",
                                                {{"model", "yolox_nano"},
                                                 {"epochs", 30},
                                                 {"imgSize", 128},
                                                 {"batch", 8},
                                                 {"lr", 0.3},
                                                 {"device", "cpu"},
                                                 {"ratios", {0.85, 0.15, 0}}}}});
  auto deadline = std::chrono::steady_clock::now() + testkit::kTrainingLimit;
  while (!ok(w, "running_run").is_null()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "training did not end";
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(ok(w, "run_detail", {{"id", run}})["run"]["status"], "done");
  // The run keeps its copy of the data: the project now holds the one new picture only.
  ok(w, "delete_images", {{"scope", "all"}});
  ok(w, "import_images", {{"paths", {(fresh / "images/new").string()}}, {"copy", true}});

  ASSERT_NO_FATAL_FAILURE(open_editor(w));
  ASSERT_TRUE(w.wait_for("[data-act=\"predict\"]:not([disabled])", 15s)) << text_of(w, ".annot-side");
  w.click("[data-act=\"predict\"]");
  // The first prediction starts the worker and loads the model.
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length >= " +
                               std::to_string(drawn.size()),
                           90s))
      << text_of(w, ".annot-side") << " / " << text_of(w, ".ant-message");
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '已保存'", 10s));
  const auto ids = ok(w, "list_image_ids", {{"status", nullptr}});
  ASSERT_EQ(ids.size(), 1u);
  auto saved = ok(w, "load_annotations", {{"imageId", ids[0]}})["annotations"];
  for (auto& shape : drawn) {
    const std::string cls = shape["category_id"] == 1 ? "square" : "disc";
    bool found = false;
    for (auto& a : saved)
      found |= a["source"] == "model" && a["type"] == "bbox" && label_name[a["labelId"]] == cls &&
               iou(a["data"], shape["bbox"]) >= 0.5;
    EXPECT_TRUE(found) << cls << " " << shape["bbox"].dump() << " not among " << saved.dump();
  }
  w.screenshot("real-worker-predicted");
}

}  // namespace window_real_predict_test
