// The program with the real model worker (worker/ at the repository root) and Debian's Python,
// which has torch: the environment check, and a small model trained, exported and evaluated from
// a project's own pictures. The scripted fake under testing/ plays no part here.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "build_paths.hpp"
#include "fake_runtime.hpp"
#include "free_port.hpp"
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "support/fs_util.hpp"

namespace real_worker_test {

using namespace tagloom;
using testkit::Harness;
namespace fs = std::filesystem;

namespace {

// A harness whose interpreter is Debian's python3, behind a script that notes the worker folder
// the program hands it.
struct RealEnv {
  testkit::TempDir dir;
  fs::path home = dir / "home";
  fs::path seen = dir / "pythonpath.txt";
  std::unique_ptr<Harness> harness;

  RealEnv() {
    const fs::path python = dir / "python3";
    testkit::write_text(python,
                        "#!/bin/sh\nprintf '%s\\n' \"$PYTHONPATH\" >> '" + seen.string() + "'\nexec " +
                            testkit::kSystemPython + " \"$@\"\n",
                        0755);
    // Pretrained weights are asked for through a proxy nobody listens on, so the run goes on from
    // scratch at once; two threads, as the machine is shared with other suites.
    std::string nowhere = "http://127.0.0.1:" + std::to_string(testkit::free_port());
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{{"http_proxy", nowhere},
                                                                                 {"https_proxy", nowhere},
                                                                                 {"HTTP_PROXY", nowhere},
                                                                                 {"HTTPS_PROXY", nowhere},
                                                                                 {"no_proxy", ""},
                                                                                 {"NO_PROXY", ""},
                                                                                 {"OMP_NUM_THREADS", "2"}});
    h().ok("save_settings", {{"settings", {{"python", python.string()}}}});
  }
  Harness& h() { return *harness; }
  // Every worker folder the program gave an interpreter, one per worker run.
  std::vector<std::string> worker_dirs() const {
    std::vector<std::string> out;
    std::string text = read_file(seen).value_or("");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (auto& e : h().events())
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
};

const std::string kRepositoryWorker = std::string(TAGLOOM_SOURCE_DIR) + "/worker";

// `n` pictures of 128 × 128 px, grey noise with one red square each; returns each one's box
// (x, y, w, h in pixels).
std::vector<std::array<double, 4>> write_pictures(const fs::path& folder, int n) {
  std::vector<std::array<double, 4>> boxes;
  uint32_t state = 12345;
  auto next = [&](uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  constexpr uint32_t kSide = 128;
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    uint32_t s = 28 + next(24), x0 = next(kSide - s), y0 = next(kSide - s);
    std::vector<uint8_t> px(kSide * kSide * 3);
    for (uint32_t y = 0; y < kSide; ++y)
      for (uint32_t x = 0; x < kSide; ++x) {
        uint8_t* p = px.data() + (y * kSide + x) * 3;
        bool inside = x >= x0 && x < x0 + s && y >= y0 && y < y0 + s;
        uint8_t grey = uint8_t(70 + next(100));
        p[0] = inside ? 220 : grey;
        p[1] = inside ? 40 : grey;
        p[2] = inside ? 40 : grey;
      }
    testkit::write_file(folder / ("square_" + std::to_string(i) + ".png"),
                        testkit::png_bytes({kSide, kSide, PNG_COLOR_TYPE_RGB, 8, std::move(px)}));
    boxes.push_back({double(x0), double(y0), double(s), double(s)});
  }
  return boxes;
}

}  // namespace

TEST(RealWorker, EnvironmentCheckPassesWithDebiansTorch) {
  RealEnv e;
  auto st = e.h().ok("env_status", {{"refresh", true}});
  EXPECT_EQ(st["ready"], true) << st.dump(1);
  EXPECT_EQ(st["error"], nullptr) << st.dump(1);
  const json& info = st["info"];
  ASSERT_TRUE(info.is_object()) << st.dump(1);
  EXPECT_EQ(info["type"], "env");
  EXPECT_FALSE(info.contains("error")) << info.dump();
  for (const char* key : {"python", "torch", "torchvision"}) {
    ASSERT_TRUE(info.contains(key) && info[key].is_string()) << key << ": " << info.dump();
    EXPECT_FALSE(info[key].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(info["torch"].get<std::string>().find("fake"), std::string::npos) << info.dump();
  EXPECT_EQ(info["cuda"], false) << "Debian's torch is built for the processor only";
  EXPECT_EQ(info["mps"], false);
  // A program in a build tree takes the repository's worker folder.
  EXPECT_EQ(e.worker_dirs(), std::vector<std::string>{kRepositoryWorker});
}

TEST(RealWorker, TrainsExportsAndEvaluatesASmallDetector) {
  RealEnv e;
  e.h().ok("create_project", {{"parent", e.dir.path().string()}, {"name", "squares"}, {"task", "detect"}});
  auto boxes = write_pictures(e.dir / "pictures", 8);
  json paths = json::array();
  for (size_t i = 0; i < boxes.size(); ++i)
    paths.push_back((e.dir / "pictures" / ("square_" + std::to_string(i) + ".png")).string());
  e.h().ok("import_images", {{"paths", paths}, {"copy", false}});
  int64_t label = e.h().ok("add_label", {{"name", "square"}, {"color", "#dc2828"}})["id"];
  auto listed = e.h().ok("list_images", {{"offset", 0}, {"limit", 20}})["items"];
  ASSERT_EQ(listed.size(), boxes.size());
  for (auto& item : listed) {
    size_t i = std::stoul(item["name"].get<std::string>().substr(std::string("square_").size()));
    auto& b = boxes[i];
    e.h().ok("save_annotations",
             {{"imageId", item["id"]},
              {"annotations", {{{"type", "bbox"}, {"labelId", label}, {"data", {b[0], b[1], b[2], b[3]}}}}}});
  }

  auto started =
      e.h().call("start_training",
                 {{"config", {{"model", "yolox_nano"}, {"epochs", 2}, {"imgSize", 128}, {"batch", 4}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  int64_t id = started["ok"];
  auto deadline = std::chrono::steady_clock::now() + testkit::kTrainingLimit;
  while (!e.h().ok("running_run").is_null()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the training did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto detail = e.h().ok("run_detail", {{"id", id}});
  const json& run = detail["run"];
  ASSERT_EQ(run["status"], "done") << detail.dump(1);
  EXPECT_EQ(detail["error"], nullptr) << detail.dump(1);
  ASSERT_TRUE(run["bestMap50"].is_number()) << run.dump(1);
  EXPECT_GE(run["bestMap50"].get<double>(), 0.0);
  EXPECT_LE(run["bestMap50"].get<double>(), 1.0);
  EXPECT_EQ(run["hasWeights"], true);
  EXPECT_EQ(detail["metrics"].size(), 2u) << detail["metrics"].dump();

  // The worker's messages reached the window: progress within each epoch, one metric per epoch.
  size_t progress = 0, metrics = 0;
  for (auto& ev : e.events("train-event")) {
    const json& m = ev["event"];
    if (m["type"] == "progress") {
      ++progress;
      EXPECT_EQ(m["epochs"], 2) << m.dump();
      EXPECT_TRUE(m["epoch"].is_number_integer() && m["iter"].is_number_integer() &&
                  m["iters"].is_number_integer())
          << m.dump();
      EXPECT_TRUE(m["loss"].is_number()) << m.dump();
    }
    if (m["type"] == "metric") ++metrics;
  }
  EXPECT_GE(progress, 2u);
  EXPECT_EQ(metrics, 2u);

  const fs::path dir = run["dir"].get<std::string>();
  auto onnx = e.h().ok("export_onnx", {{"id", id}});
  EXPECT_EQ(onnx, (dir / "model.onnx").string());
  EXPECT_GT(fs::file_size(dir / "model.onnx"), 10000u);
  auto model = json::parse(read_file(dir / "model.json").value_or("null"));
  ASSERT_TRUE(model.is_object()) << "model.json";
  EXPECT_EQ(model["classes"], json::array({"square"}));
  EXPECT_EQ(e.h().ok("list_runs")[0]["hasOnnx"], true);

  auto map50 = e.h().ok("evaluate_run", {{"runId", id}});
  ASSERT_TRUE(map50.is_number()) << map50.dump();
  EXPECT_GE(map50.get<double>(), 0.0);
  EXPECT_LE(map50.get<double>(), 1.0);
  auto evaluated = e.h().ok("run_detail", {{"id", id}});
  const json& split = evaluated["eval"]["splits"]["val"];
  ASSERT_TRUE(split.is_object()) << evaluated["eval"].dump(1);
  EXPECT_EQ(split["map50"], map50);
  EXPECT_TRUE(split["images"].is_number_integer() && split["images"].get<int>() > 0) << split.dump();

  // Every worker of the run, its export and its evaluation was the repository's.
  auto dirs = e.worker_dirs();
  EXPECT_GE(dirs.size(), 3u);
  for (auto& d : dirs) EXPECT_EQ(d, kRepositoryWorker);
}

}  // namespace real_worker_test
