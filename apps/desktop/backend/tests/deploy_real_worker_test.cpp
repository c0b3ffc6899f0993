// Deployment through the program with the real model worker (worker/ at the repository root) and
// Debian's Python: the export of formats when OpenVINO cannot be had, and a service package built
// from a model trained in the test, run on a clip with a webhook receiver, an MQTT broker and a
// stream that drops. The worker's tests/service_kit.py makes the model, the clips and the
// receivers; Debian has no ONNX Runtime for Python, so the package's model runs in ONNX Runtime
// for Node behind a stand-in of the Python package (the service's code is its own).
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <filesystem>
#include <set>

#include "fake_runtime.hpp"
#include "free_port.hpp"
#include "harness_client.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"

namespace deploy_real_worker_test {

using namespace tagloom;
using testkit::Harness;
namespace fs = std::filesystem;

namespace {

const fs::path kWorker = fs::path(TAGLOOM_SOURCE_DIR) / "worker";

// One JSON line from `service_kit.py <args>` run by Debian's Python.
json kit(const std::vector<std::string>& args, const fs::path& torch_home) {
  std::vector<std::string> a = {(kWorker / "tests/service_kit.py").string()};
  a.insert(a.end(), args.begin(), args.end());
  ProcessBuilder b(testkit::kSystemPython, a);
  b.set_env("OMP_NUM_THREADS", "2").set_env("TAGLOOM_OFFLINE", "1").set_env("TORCH_HOME", torch_home.string());
  auto r = run_captured(std::move(b), testkit::kTrainingLimit);
  if (!r || !r->status.success()) {
    ADD_FAILURE() << "service_kit " << args[0] << ": " << (r ? r->err.substr(r->err.size() > 3000 ? r->err.size() - 3000 : 0) : r.error().cause);
    return json();
  }
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto nl = out.rfind('\n');
  auto j = parse_json_strict(out.substr(nl == std::string::npos ? 0 : nl + 1));
  if (!j) ADD_FAILURE() << "service_kit " << args[0] << " printed no JSON: " << out;
  return j.value_or(json());
}

// The program with Debian's python3 as its interpreter, which has torch; no uv anywhere, so
// OpenVINO cannot be installed.
struct RealDeploy {
  testkit::TempDir dir;
  fs::path home = dir / "home";
  std::unique_ptr<Harness> harness;
  fs::path folder;

  RealDeploy() {
    const fs::path python = testkit::system_python_in(dir.path());
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"OMP_NUM_THREADS", "2"},
                                                  {"TAGLOOM_OFFLINE", "1"},
                                                  {"TORCH_HOME", (dir / "torch").string()},
                                              });
    h().ok("save_settings", {{"settings", {{"python", python.string()}}}});
    folder = h().ok("create_project", {{"parent", dir.path().string()}, {"name", "site"}, {"task", "detect"}})["path"]
                 .get<std::string>();
  }
  Harness& h() { return *harness; }
  fs::path run_dir() const { return folder / "runs/r1"; }
  int64_t add_run() {
    auto d = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
    EXPECT_TRUE(d.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                          "VALUES ('r1', 'torchvision', 'detect', 'done', '{\"classes\":[\"square\",\"disc\"]}', 1)"));
    return d.last_insert_rowid();
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (auto& e : h().events())
      if (e["event"] == "deploy-log") out.push_back(e["payload"]);
    return out;
  }
};

std::set<std::string> ids(const json& list) {
  std::set<std::string> out;
  for (auto& a : list) out.insert(a["id"].get<std::string>());
  return out;
}

}  // namespace

TEST(DeployRealWorker, ExportWithoutOpenVinoMakesTheRestAndShowsWhy) {
  RealDeploy env;
  ASSERT_FALSE(kit({"untrained", env.run_dir().string()}, env.dir / "torch").is_null());
  auto run = env.add_run();
  auto out = env.dir / "exports/site";
  auto r = env.h().ok("export_formats", {{"runId", run},
                                          {"formats", {"onnx", "openvino", "onnx_static", "tensorrt", "rknn"}},
                                          {"size", 160},
                                          {"outDir", out.string()}});
  ASSERT_EQ(r.size(), 5u) << r.dump(1);
  std::map<std::string, json> by;
  for (auto& x : r) by[x["format"]] = x;
  const std::string why = "缺少 openvino，并且没有找到 uv，无法自动安装";
  EXPECT_EQ(r.back(), json({{"format", "openvino"}, {"path", ""}, {"ok", false}, {"note", why}}));
  for (const char* f : {"onnx", "onnx_static", "tensorrt", "rknn"}) EXPECT_EQ(by[f]["ok"], true) << by[f].dump();
  EXPECT_EQ(by["onnx"]["path"], (out / "model.onnx").string());
  EXPECT_EQ(by["tensorrt"]["path"], (out / "tensorrt").string());
  for (const char* f : {"model.onnx", "model.json", "model_static.onnx", "tensorrt/build_engine.sh",
                        "tensorrt/build_engine.bat", "tensorrt/README.md", "rknn/convert.py", "rknn/model.onnx"})
    EXPECT_TRUE(fs::exists(out / f)) << f;
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"model.json", "model.onnx", "model_static.onnx", "rknn", "tensorrt"}));
  EXPECT_NE(read_file(out / "tensorrt/README.md").value().find("1×3×160×160"), std::string::npos);
  auto logs = env.logs();
  EXPECT_NE(std::ranges::find(logs, "openvino：" + why), logs.end());
  EXPECT_NE(std::ranges::find(logs, "onnx：完成"), logs.end());
  // Asked for alone, it is refused before anything is made.
  EXPECT_EQ(env.h().error("export_formats", {{"runId", run},
                                             {"formats", {"openvino"}},
                                             {"size", 160},
                                             {"outDir", (env.dir / "exports/alone").string()}}),
            why);
  EXPECT_FALSE(fs::exists(env.dir / "exports/alone"));
}

TEST(DeployRealWorker, ServicePackageOfATrainedModelAlarmsOnAClipAndKeepsItsUncertainFrames) {
  RealDeploy env;
  auto trained = kit({"train", (env.dir / "data").string(), env.run_dir().string()}, env.dir / "torch");
  ASSERT_FALSE(trained.is_null());
  auto run = env.add_run();
  auto clips = kit({"clip", trained["weights"].get<std::string>(), env.dir.path().string()}, env.dir / "torch");
  ASSERT_FALSE(clips.is_null());

  const uint16_t hook = testkit::free_port(), broker = testkit::free_port(), live = testkit::free_port();
  const std::string live_url = "http://cam:camsecret@127.0.0.1:" + std::to_string(live) + "/live.ts";
  json config = {
      {"streams", {{{"name", "gate"}, {"url", clips["clip"]}}, {{"name", ""}, {"url", live_url}}}},
      {"interval", 0.5},
      {"port", 0},
      {"gpu", true},
      {"host", "0.0.0.0"},
      {"max_side", 1280},
      {"alert",
       {{"labels", json::array()}, {"min_score", clips["min_score"]}, {"cooldown", 2}, {"consecutive", 2},
        {"hours", ""}, {"save_image", true}}},
      {"reflux", {{"enabled", true}, {"low", clips["low"]}, {"high", clips["high"]}, {"interval", 1}}},
      {"webhook", {{"url", "http://127.0.0.1:" + std::to_string(hook) + "/alarm"}, {"headers", json::object()},
                   {"with_image", false}}},
      {"mqtt", {{"host", "127.0.0.1"}, {"port", broker}, {"topic", "site/alarm"}, {"username", ""}, {"password", ""}}},
  };
  const fs::path pkg = env.dir / "packages/site";
  ASSERT_EQ(env.h().ok("build_service", {{"runId", run}, {"config", config}, {"outDir", pkg.string()}}), pkg.string());
  auto logs = env.logs();
  EXPECT_EQ(logs.front(), "导出模型（ONNX）…");
  EXPECT_EQ(logs.back(), "服务包已生成");
  // The worker's own template and the model's description beside the ONNX it exported.
  EXPECT_EQ(read_file(pkg / "service.py").value(), read_file(kWorker / "service/service.py").value());
  auto desc = json::parse(read_file(pkg / "model.json").value());
  EXPECT_EQ(desc["classes"], json({"square", "disc"}));
  EXPECT_EQ(desc["kind"], "yolox");

  auto report_path = env.dir / "report.json";
  ASSERT_FALSE(kit({"run", pkg.string(), report_path.string(), std::to_string(hook), std::to_string(broker),
                    std::to_string(live), clips["live"].get<std::string>()},
                   env.dir / "torch")
                   .is_null());
  auto report = json::parse(read_file(report_path).value());
  const std::string output = report["output"];
  EXPECT_EQ(report["rc"], 0) << output;
  // Every half second, two in a row, two seconds apart: the disc at 0.5 s and 2.5 s, the faded
  // disc never (under the threshold), the disc again at 6.5 s.
  std::vector<std::string> gate;
  for (auto& a : report["alarms"])
    if (a["stream"] == "gate") gate.push_back(a["class"]);
  EXPECT_EQ(gate, (std::vector<std::string>{"disc", "disc", "disc"})) << output;
  EXPECT_EQ(ids(report["webhook"]), ids(report["alarms"]));
  EXPECT_EQ(ids(report["mqtt"]), ids(report["alarms"]));
  for (auto& a : report["alarms"]) EXPECT_TRUE(fs::exists(pkg / a["image"].get<std::string>())) << a.dump();
  // The faded disc is what the model is unsure about: at 4 s and 5 s, one a second.
  EXPECT_EQ(report["reflux"].size(), 2u) << report["reflux"].dump();
  for (auto& name : report["reflux"]) EXPECT_EQ(name.get<std::string>().rfind("gate_", 0), 0u) << name;
  // The live stream was cut, refused once, and came back; its password stays out of the log.
  EXPECT_GE(report["live_connections"], 3);
  EXPECT_NE(output.find("已重新连接"), std::string::npos) << output;
  EXPECT_EQ(output.find("camsecret"), std::string::npos) << output;
}

}  // namespace deploy_real_worker_test
