// Prediction, pre-labelling and the uncertainty ranking through the command layer with the real
// model worker (worker/ at the repository root) and Debian's Python, which has torch, on a
// detector the program itself trains here from pictures of shapes. No fake plays a part.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <chrono>
#include <thread>

#include "fake_runtime.hpp"
#include "synth_pictures.hpp"
#include "free_port.hpp"
#include "harness_client.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"

namespace real_predictor_test {

using namespace tagloom;
using testkit::Harness;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Box {
  double x, y, w, h;
  std::string cls;
};

double iou(const Box& a, double x, double y, double w, double h) {
  double iw = std::max(0.0, std::min(a.x + a.w, x + w) - std::max(a.x, x));
  double ih = std::max(0.0, std::min(a.y + a.h, y + h) - std::max(a.y, y));
  double inter = iw * ih;
  return inter / (a.w * a.h + w * h - inter);
}

// The program with Debian's interpreter; pretrained weights are not fetched, so training starts
// from scratch at once; two threads, as the machine is shared.
struct RealEnv {
  testkit::TempDir dir;
  fs::path home = dir / "home";
  std::unique_ptr<Harness> harness;

  RealEnv() {
    const fs::path py = testkit::system_python_in(dir.path());
    std::string nowhere = "http://127.0.0.1:" + std::to_string(testkit::free_port());
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{{"TAGLOOM_OFFLINE", "1"},
                                                                                 {"http_proxy", nowhere},
                                                                                 {"https_proxy", nowhere},
                                                                                 {"OMP_NUM_THREADS", "2"}});
    h().ok("save_settings", {{"settings", {{"python", py.string()}}}});
  }
  Harness& h() { return *harness; }

  json wait_end(int64_t id) {
    auto deadline = std::chrono::steady_clock::now() + testkit::kTrainingLimit;
    while (!h().ok("running_run").is_null()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("training did not end");
      std::this_thread::sleep_for(200ms);
    }
    return h().ok("run_detail", {{"id", id}});
  }
};

// The shapes synth drew on each picture of a COCO file it wrote, by file name.
std::map<std::string, std::vector<Box>> drawn(const fs::path& coco) {
  auto doc = json::parse(read_file(coco).value());
  std::map<int64_t, std::string> names;
  for (auto& im : doc["images"]) names[im["id"]] = im["file_name"];
  std::map<std::string, std::vector<Box>> out;
  for (auto& a : doc["annotations"]) {
    auto& b = a["bbox"];
    out[names[a["image_id"]]].push_back({b[0], b[1], b[2], b[3], a["category_id"] == 1 ? "square" : "disc"});
  }
  return out;
}

}  // namespace

TEST(RealPredictor, PredictsPrelabelsAndRanksWithARunTrainedHere) {
  RealEnv e;
  auto& h = e.h();
  // Labelled pictures of red squares and blue discs to train on, and four new ones waiting.
  const fs::path data = e.dir / "shapes", fresh = e.dir / "fresh";
  ASSERT_EQ(testkit::run_synth("synth.make_detection('" + data.string() + "', n_train=48, n_val=8, size=128, seed=0)"), 0);
  ASSERT_EQ(testkit::run_synth("synth.make_detection('" + fresh.string() + "', size=128, seed=5, splits={'todo': 4})"), 0);
  const auto shapes = drawn(fresh / "annotations/instances_todo.json");

  fs::create_directories(e.dir / "projects");
  h.ok("create_project", {{"parent", (e.dir / "projects").string()}, {"name", "shapes"}, {"task", "detect"}});
  h.ok("import_dataset", {{"dir", data.string()}});
  json labels = h.ok("list_labels");
  std::map<int64_t, std::string> label_name;
  for (auto& l : labels) label_name[l["id"]] = l["name"];
  ASSERT_EQ(label_name.size(), 2u) << labels.dump();

  auto started = h.call("start_training", {{"config",
                                            {{"model", "yolox_nano"},
                                             {"epochs", 30},
                                             {"imgSize", 128},
                                             {"batch", 8},
                                             {"lr", 0.3},
                                             {"device", "cpu"},
                                             {"ratios", {0.85, 0.15, 0}}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const int64_t run = started["ok"];
  auto detail = e.wait_end(run);
  ASSERT_EQ(detail["run"]["status"], "done") << detail.dump(1);

  h.ok("import_images", {{"paths", {(fresh / "images/todo").string()}}, {"copy", true}});
  std::map<int64_t, std::string> todo;  // image id -> file name
  const json waiting = h.ok("list_images", {{"offset", 0}, {"limit", 100}, {"status", "todo"}});
  for (auto& it : waiting.at("items")) todo[it.at("id")] = it.at("name");
  ASSERT_EQ(todo.size(), 4u);

  // One picture: the model's boxes, named by the project's labels, lie on the drawn shapes.
  const auto [first_id, first_name] = *todo.begin();
  auto pred = h.ok("predict_image", {{"runId", run}, {"imageId", first_id}, {"conf", 0.25}});
  ASSERT_FALSE(pred["boxes"].empty()) << pred.dump();
  for (const auto& shape : shapes.at(first_name)) {
    bool found = false;
    for (auto& b : pred["boxes"])
      found |= label_name[b["labelId"]] == shape.cls && iou(shape, b["x"], b["y"], b["w"], b["h"]) >= 0.5;
    EXPECT_TRUE(found) << shape.cls << " at " << shape.x << "," << shape.y << ": " << pred.dump();
  }

  // Pre-labelling stores the guesses as the model's annotations; the pictures stay waiting.
  auto sum = h.ok("prelabel_all", {{"runId", run}, {"conf", 0.25}});
  EXPECT_EQ(sum["images"], 4) << sum.dump();
  size_t stored = 0, on_shapes = 0, drawn_count = 0;
  for (auto& [id, name] : todo) {
    auto a = h.ok("load_annotations", {{"imageId", id}});
    EXPECT_EQ(a["status"], "todo");
    for (auto& ann : a["annotations"]) {
      EXPECT_EQ(ann["source"], "model");
      EXPECT_EQ(ann["type"], "bbox");
      EXPECT_GT(ann["score"].get<double>(), 0.25 - 1e-9);
      ++stored;
    }
    for (const auto& shape : shapes.at(name)) {
      ++drawn_count;
      for (auto& ann : a["annotations"]) {
        auto& d = ann["data"];
        if (label_name[ann["labelId"]] == shape.cls && iou(shape, d[0], d[1], d[2], d[3]) >= 0.5) {
          ++on_shapes;
          break;
        }
      }
    }
  }
  EXPECT_EQ(sum["boxes"], stored);
  EXPECT_GE(on_shapes * 10, drawn_count * 8) << on_shapes << " of " << drawn_count;
  EXPECT_EQ(h.ok("list_labels").size(), 2u);  // the model's classes are the project's labels
  // Labelled now, so a second run has nothing to do.
  EXPECT_EQ(dump_json(h.ok("prelabel_all", {{"runId", run}, {"conf", 0.25}})), R"({"images":0,"boxes":0})");

  // The ranking reads every waiting picture's answer.
  auto ranked = h.ok("uncertain_images", {{"runId", run}, {"limit", 10}});
  ASSERT_EQ(ranked.size(), 4u) << ranked.dump();
  for (size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1]["score"], ranked[i]["score"]);

  // A picture gone from the disk: the worker's message names it, and the predictor goes on.
  const fs::path folder = e.dir / "projects/shapes";
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
  auto st = db.prepare("SELECT path FROM images WHERE id = ?1").value();
  st.bind(1, first_id).value();
  ASSERT_TRUE(st.step().value());
  fs::path gone = st.col<std::string>(0);
  if (gone.is_relative()) gone = folder / gone;
  ASSERT_TRUE(fs::remove(gone)) << gone;
  auto err = h.error("predict_image", {{"runId", run}, {"imageId", first_id}, {"conf", 0.25}});
  EXPECT_NE(err.find(gone.string()), std::string::npos) << err;
  auto again = h.ok("predict_image", {{"runId", run}, {"imageId", std::next(todo.begin())->first}, {"conf", 0.25}});
  EXPECT_FALSE(again["boxes"].empty()) << again.dump();
}

}  // namespace real_predictor_test
