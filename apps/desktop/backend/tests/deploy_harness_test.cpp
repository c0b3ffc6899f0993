#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fake_runtime.hpp"
#include "proc_state.hpp"
#include "harness_client.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "video_fixtures.hpp"

namespace deploy_harness_test {

using namespace tagloom;
using testkit::eventually;
using testkit::Harness;
using testkit::write_text;
namespace fs = std::filesystem;

namespace {

// A file of /proc, whose size reads as 0: read to its end.
std::optional<std::string> proc_text(const fs::path& p) {
  tagloom::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !tagloom::read_to_end(fd.get(), text)) return std::nullopt;
  return text;
}


// The repository's worker folder: its service package templates are what a package holds.
const fs::path kWorker = fs::path(TAGLOOM_SOURCE_DIR) / "worker";

// A harness that finds the fake worker, with a project and a trained detection run.
struct DeployEnv {
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  fs::path local = home / ".local/share/com.dovecrest.tagloom";
  fs::path stdin_log = f.dir() / "live.stdin";
  fs::path pids = f.dir() / "live.pids";
  std::unique_ptr<Harness> harness;
  fs::path folder;
  int64_t run = 0;

  // `own_worker`: the harness runs from a folder of its own beside a copy of the worker's service
  // templates (the jobs stay the fake's).
  explicit DeployEnv(bool cv2 = true, bool own_worker = false) {
    f.install_python(local / "env/bin/python");
    f.scenario(json::object());
    if (cv2) write_text(f.site() / "cv2/__init__.py", "");
    std::string program = TAGLOOM_HARNESS_PATH;
    if (own_worker) {
      auto bin = f.dir() / "app";
      fs::create_directories(bin / "worker/tloom_worker");
      std::error_code ec;
      fs::create_hard_link(TAGLOOM_HARNESS_PATH, bin / "tagloom-harness", ec);
      if (ec) fs::copy_file(TAGLOOM_HARNESS_PATH, bin / "tagloom-harness");
      for (auto* d : {"service", "service-i18n"})
        fs::copy(kWorker / d, bin / "worker" / d, fs::copy_options::recursive);
      program = (bin / "tagloom-harness").string();
    }
    program_ = program;
    start();
    folder = h().ok("create_project", {{"parent", f.dir().string()}, {"name", "p"}, {"task", "detect"}})["path"]
                 .get<std::string>();
    run = add_run("r1", "yolo", "{}", true);
  }
  Harness& h() { return *harness; }
  // A new harness in place of the running one (killed or not), with the project open again.
  void restart() {
    harness.reset();
    start();
    h().ok("open_project", {{"path", folder.string()}});
  }
  int64_t add_run(const std::string& dir, const std::string& engine, const std::string& config, bool weights) {
    if (weights) write_text(folder / "runs" / dir / "best.pt", "weights");
    auto d = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
    EXPECT_TRUE(d.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                          "VALUES (?1, ?2, 'detect', 'done', ?3, 1)",
                          dir, engine, config));
    return d.last_insert_rowid();
  }
  // The live job's options for the next worker.
  void live_opts(const json& opts) { f.scenario({{"live", {{{"job_opts", opts}}, {{"default", true}}}}}); }
  std::vector<json> live(const std::string& kind = "") {
    std::vector<json> out;
    for (auto& e : h().events())
      if (e["event"] == "live" && (kind.empty() || e["payload"]["kind"] == kind)) out.push_back(e["payload"]["data"]);
    return out;
  }
  // Waits for the `n`-th (1-based) "live" event of `kind`.
  bool wait_live(const std::string& kind, size_t n = 1, int ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (live(kind).size() < n)
      if (!h().collect_one(deadline)) return false;
    return true;
  }
  std::vector<json> live_records() {
    std::vector<json> out;
    for (auto& r : f.records())
      if (!r["argv"].empty() && r["argv"][0] == "live") out.push_back(r);
    return out;
  }
  // Live workers of this project's job file, from the process table.
  int workers() {
    int n = 0;
    std::string job = (folder / ".cache/live.json").string();
    for (auto& e : fs::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = proc_text(e.path() / "cmdline").value_or("");
      std::ranges::replace(cmd, '\0', ' ');
      if (cmd.find("tloom_worker live " + job) != std::string::npos && !testkit::process_ended(std::stoi(name))) ++n;
    }
    return n;
  }
  std::string stdin_text() { return read_file(stdin_log).value_or(""); }

 private:
  std::string program_;
  void start() {
    harness = std::make_unique<Harness>(home,
                                        std::map<std::string, std::string>{
                                            {"PATH", f.tools().string() + ":/usr/bin:/bin"},
                                            {"TLOOM_FAKE_LIVE_STDIN", stdin_log.string()},
                                            {"TLOOM_FAKE_LIVE_PIDS", pids.string()},
                                        },
                                        std::vector<std::string>{}, program_);
  }

 public:
  json pid_file() { return json::parse(read_file(pids).value_or("{}")); }
  int64_t images() {
    auto d = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
    return d.query_value<int64_t>("SELECT COUNT(*) FROM images").value();
  }
};

const fs::path& clip() {
  static testkit::TempDir dir;
  static fs::path p = testkit::make_clip(dir / "clip.mp4", 2, 10, "160x120");
  return p;
}

}  // namespace

TEST(DeployHarness, LiveSessionOnAVideoForwardsFramesTakesSnapshotsAndStops) {
  DeployEnv env;
  env.live_opts({{"loop", true}, {"snapshot_first", true}});
  env.h().ok("live_start", {{"runId", env.run}, {"source", "  " + clip().string() + " "}, {"conf", 0.4}});
  ASSERT_TRUE(env.wait_live("frame"));
  auto open = env.live("open").at(0);
  EXPECT_EQ(open["type"], "open");
  EXPECT_EQ(open["width"], 160);
  auto frame = env.live("frame").at(0);
  EXPECT_EQ(frame["type"], "frame");
  EXPECT_TRUE(frame["jpg"].get<std::string>().starts_with("/9j/")) << "a base64 JPEG";

  auto recs = env.live_records();
  ASSERT_EQ(recs.size(), 1u);
  auto job = env.folder / ".cache/live.json";
  EXPECT_EQ(recs[0]["argv"], json({"live", job.string()}));
  EXPECT_EQ(recs[0]["job_text"], R"({"conf":0.4,"max_fps":12,"preview_width":960,"source":")" + clip().string() +
                                     R"(","weights":")" + (env.folder / "runs/r1/best.pt").string() + R"("})");
  EXPECT_EQ(recs[0]["job_file_mode"], 0600);

  env.h().ok("live_conf", {{"conf", 0.95}});
  env.h().ok("live_snapshot");
  env.h().ok("live_snapshot");
  ASSERT_TRUE(env.wait_live("snapshot", 2));
  auto snaps = env.live("snapshot");
  EXPECT_EQ(snaps[0], json({{"added", 1}, {"duplicated", 0}}));
  EXPECT_EQ(snaps[1], json({{"added", 0}, {"duplicated", 1}}));
  EXPECT_EQ(env.images(), 1);
  // Each snapshot had a path of its own, and neither is left behind.
  std::set<std::string> paths;
  std::istringstream lines(env.stdin_text());
  for (std::string l; std::getline(lines, l);) {
    auto j = json::parse(l);
    if (j["cmd"] == "snapshot") paths.insert(j["path"].get<std::string>());
  }
  ASSERT_EQ(paths.size(), 2u);
  for (auto& p : paths) {
    EXPECT_TRUE(p.starts_with((env.folder / ".cache/snapshots/现场_").string())) << p;
    EXPECT_FALSE(fs::exists(p)) << p;
  }

  auto pids = env.pid_file();
  env.h().ok("live_stop");
  ASSERT_TRUE(env.wait_live("stopped"));
  std::string text = env.stdin_text();
  EXPECT_TRUE(text.starts_with("{\"cmd\":\"conf\",\"value\":0.95}\n{\"cmd\":\"snapshot\",\"path\":")) << text;
  EXPECT_TRUE(text.ends_with("}\n{\"cmd\":\"stop\"}\n")) << text;
  EXPECT_EQ(text.find("stop"), text.rfind("stop")) << "one stop line";
  EXPECT_TRUE(testkit::process_ended(pids["worker"].get<pid_t>())) << "reaped before the reply";
  EXPECT_TRUE(eventually([&] { return testkit::process_ended(pids["ffmpeg"].get<pid_t>()); }, std::chrono::seconds(10)))
      << "the worker's helper goes with it";
  EXPECT_FALSE(fs::exists(job)) << "the job file holds the camera's password";
  EXPECT_EQ(env.h().events().back()["payload"]["kind"], "stopped");
  EXPECT_EQ(env.h().error("live_conf", {{"conf", 0.5}}), "实时验证没有在运行");
  EXPECT_EQ(env.h().error("live_snapshot"), "实时验证没有在运行");
  env.h().ok("live_stop");
}

TEST(DeployHarness, LiveRefusalsAndTheTextsOfAGoneWorker) {
  DeployEnv env;
  auto classify = env.add_run("c1", "yolo", R"({"model":"cls_resnet18"})", true);
  auto no_weights = env.add_run("r2", "yolo", "{}", false);
  env.live_opts({{"loop", true}});
  env.h().ok("live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
  ASSERT_TRUE(env.wait_live("frame"));
  // A run the live test cannot take leaves the running session alone.
  EXPECT_EQ(env.h().error("live_start", {{"runId", classify}, {"source", clip().string()}, {"conf", 0.4}}),
            "分类模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型");
  env.h().ok("live_conf", {{"conf", 0.5}});
  EXPECT_TRUE(env.h().events().back()["payload"]["kind"] != "stopped");
  // Checks of the source come after the stop.
  EXPECT_EQ(env.h().error("live_start", {{"runId", env.run}, {"source", "   "}, {"conf", 0.4}}),
            "请填写 RTSP 地址或选择视频文件");
  EXPECT_FALSE(env.live("stopped").empty());
  EXPECT_EQ(env.h().error("live_conf", {{"conf", 0.5}}), "实时验证没有在运行");
  EXPECT_EQ(env.h().error("live_start", {{"runId", env.run}, {"source", env.f.dir().string()}, {"conf", 0.4}}),
            "视频文件不存在：" + env.f.dir().string());
  EXPECT_EQ(env.h().error("live_start", {{"runId", no_weights}, {"source", clip().string()}, {"conf", 0.4}}),
            "这次训练没有产出模型");

  // "://" is a stream address, taken unchecked. A worker that no longer reads its commands, nor
  // writes its output, is of no use to the session and goes with it, though it would hang on.
  env.f.scenario({{"live", {{{"close_stdin", true}, {"close_stdout", true}, {"hang", true}}}}});
  size_t stopped = env.live("stopped").size();
  env.h().ok("live_start", {{"runId", env.run}, {"source", "nonsense://x"}, {"conf", 0.4}});
  ASSERT_TRUE(env.wait_live("stopped", stopped + 1));
  EXPECT_TRUE(eventually([&] { return env.workers() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(env.h().error("live_conf", {{"conf", 0.5}}), "实时验证没有在运行");
  env.h().ok("live_stop");
  EXPECT_EQ(env.h().error("live_conf", {{"conf", 0.5}}), "实时验证没有在运行");
}

TEST(DeployHarness, AbnormalEndsAndNoPasswordInWhatIsShown) {
  DeployEnv env;
  const std::string source = "http://admin:s3cret@127.0.0.1:9/live.ts";
  struct Case {
    std::string name;
    json steps;
    std::vector<std::string> kinds;  // of the session's events, in order
    std::string msg;                 // of the "error" event
  } cases[] = {
      {"traceback",
       {{{"err", "Traceback (most recent call last):\n  File \"x.py\", line 1\nOSError: cannot open " + source}},
        {{"err_bytes", "ff0a"}},
        {{"err", "RuntimeError: lost " + source}},
        {{"exit", 1}}},
       {"error", "stopped"},
       "实时验证意外退出：RuntimeError: lost http://***@127.0.0.1:9/live.ts"},
      {"error then death",
       {{{"json", {{"type", "error"}, {"msg", "cannot open " + source}}}}, {{"err", "ValueError: x"}}, {{"exit", 1}}},
       {"error", "stopped"},
       "cannot open http://***@127.0.0.1:9/live.ts"},
      {"warnings only", {{{"err", "UserWarning: slow\nFutureWarning: old"}}, {{"exit", 1}}}, {"stopped"}, ""},
      // A line that is not UTF-8 is read with U+FFFD; "ended" means no abnormal end.
      {"ended",
       {{{"out_bytes", "7b2274797065223a226f70656e222c226d7367223a22ff227d0a"}},
        {{"json", {{"type", "ended"}}}},
        {{"err", "Error: after the end"}}},
       {"open", "ended", "stopped"},
       ""},
  };
  for (auto& c : cases) {
    env.f.scenario({{"live", c.steps}});
    size_t before = env.live().size();
    env.h().ok("live_start", {{"runId", env.run}, {"source", source}, {"conf", 0.4}});
    ASSERT_TRUE(env.wait_live("stopped", env.live("stopped").size() + 1)) << c.name;
    std::vector<std::string> kinds;
    json error;
    size_t k = 0;
    for (auto& e : env.h().events()) {
      if (e["event"] != "live") continue;
      if (k++ < before) continue;
      kinds.push_back(e["payload"]["kind"]);
      if (e["payload"]["kind"] == "error") error = e["payload"]["data"];
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(error["msg"], c.msg) << c.name;
    }
    if (c.name == "traceback") {
      auto trace = error["trace"].get<std::string>();
      EXPECT_TRUE(trace.starts_with("Traceback (most recent call last):\n")) << trace;
      EXPECT_NE(trace.find("\n\xEF\xBF\xBD\n"), std::string::npos) << "a non-UTF-8 line as U+FFFD";
    }
    EXPECT_FALSE(fs::exists(env.folder / ".cache/live.json")) << c.name;
    if (c.name == "ended") {
      EXPECT_EQ(env.live("open").back()["msg"], "\xEF\xBF\xBD");
    }
  }
  for (auto& e : env.h().events()) EXPECT_EQ(e.dump().find("s3cret"), std::string::npos) << e.dump();
}

TEST(DeployHarness, ACrashedWorkersHelperIsKilledAndReaped) {
  // A worker gone at once, and one still alive for a while after its output closed.
  for (double linger : {0.0, 3.0}) {
    SCOPED_TRACE(linger);
    DeployEnv env;
    json opts = {{"loop", true}, {"crash_after", 2}};
    if (linger > 0) opts["linger"] = linger;
    env.live_opts(opts);
    env.h().ok("live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
    ASSERT_TRUE(env.wait_live("stopped"));
    auto error = env.live("error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0]["msg"], "实时验证意外退出：RuntimeError: lost " + clip().string());
    // The group goes right after "stopped", in the same end step; ffmpeg and the helper would
    // never end by themselves.
    auto pids = env.pid_file();
    for (const char* p : {"worker", "ffmpeg", "helper"})
      EXPECT_TRUE(eventually([&] { return testkit::process_ended(pids[p].get<pid_t>()); }, std::chrono::seconds(10))) << p;
    EXPECT_TRUE(eventually([&] { return env.h().error("live_conf", {{"conf", 0.5}}) == "实时验证没有在运行"; },
                           std::chrono::seconds(10)));
  }
}

TEST(DeployHarness, SnapshotAnswersTheSessionDidNotAskForAreRefused) {
  DeployEnv env;
  struct Case {
    json opts;
    json expect;
  } cases[] = {
      {{{"loop", true}, {"snapshot", "other"}}, {{"error", "截图失败"}}},
      {{{"loop", true}, {"snapshot", "error"}, {"snapshot_error", "相机忙"}}, {{"error", "相机忙"}}},
  };
  for (auto& c : cases) {
    env.live_opts(c.opts);
    size_t before = env.live("snapshot").size();
    env.h().ok("live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
    ASSERT_TRUE(env.wait_live("frame", env.live("frame").size() + 1));
    env.h().ok("live_snapshot");
    ASSERT_TRUE(env.wait_live("snapshot", before + 1));
    EXPECT_EQ(env.live("snapshot").back(), c.expect);
    env.h().ok("live_stop");
  }
  EXPECT_EQ(env.images(), 0);
  // The file the worker wrote where it was not asked to is not ours to delete.
  size_t others = 0;
  for (auto& e : fs::directory_iterator(env.folder / ".cache/snapshots"))
    others += e.path().string().ends_with(".other.jpg");
  EXPECT_EQ(others, 1u);
}

TEST(DeployHarness, OneWorkerForTwoStartsAndNoneForAStopMidStart) {
  DeployEnv env;
  env.live_opts({{"loop", true}});
  env.h().ok("live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
  ASSERT_TRUE(env.wait_live("frame"));
  // The old session's "stopped" comes before the new start's reply.
  env.h().ok("live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
  EXPECT_EQ(env.live("stopped").size(), 1u);
  env.h().start("a", "live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
  env.h().start("b", "live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
  EXPECT_EQ(env.h().reply("a").value()["ok"], nullptr);
  EXPECT_EQ(env.h().reply("b").value()["ok"], nullptr);
  // A worker killed by the next start may not have come as far as recording itself: count them all.
  EXPECT_TRUE(eventually([&] { return env.workers() == 1; }, std::chrono::seconds(5))) << env.workers();
  env.h().ok("live_stop");
  EXPECT_EQ(env.workers(), 0);

  // A stop while OpenCV is being installed: the start gives up, and says so.
  DeployEnv fresh(false);
  auto started = fresh.f.dir() / "uv.started", release = fresh.f.dir() / "uv.release";
  fresh.f.install_tool("uv", {{"started", started.string()}, {"release", release.string()}});
  fresh.h().start("s", "live_start", {{"runId", fresh.run}, {"source", clip().string()}, {"conf", 0.4}});
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  fresh.h().ok("live_stop");
  write_text(release, "");
  EXPECT_EQ(fresh.h().reply("s").value()["ok"], nullptr);
  EXPECT_TRUE(fresh.wait_live("stopped"));
  EXPECT_EQ(fresh.live("log").at(0), "首次使用，正在安装 opencv-python-headless…");
  EXPECT_TRUE(fresh.live_records().empty());
  EXPECT_FALSE(fs::exists(fresh.folder / ".cache/live.json"));
}

TEST(DeployHarness, ClosingTheAppMidSessionStopsTheWorker) {
  DeployEnv env;
  env.live_opts({{"loop", true}});
  env.h().ok("live_start", {{"runId", env.run}, {"source", clip().string()}, {"conf", 0.4}});
  ASSERT_TRUE(env.wait_live("frame"));
  auto pids = env.pid_file();
  EXPECT_EQ(env.h().close(), 0);
  EXPECT_EQ(env.stdin_text(), "{\"cmd\":\"stop\"}\n");
  EXPECT_TRUE(eventually([&] { return testkit::process_ended(pids["worker"].get<pid_t>()) && testkit::process_ended(pids["ffmpeg"].get<pid_t>()); }));
}

TEST(DeployHarness, ExportFormatsThroughTheHarness) {
  DeployEnv env;
  auto external = env.add_run("ext", "external", "{}", false);
  EXPECT_EQ(env.h().error("export_formats",
                          {{"runId", external}, {"formats", json::array()}, {"size", 640}, {"outDir", "/nowhere"}}),
            "导入的外部模型本身就是 ONNX，直接用原来的模型文件部署即可");
  auto out = env.f.dir() / "exports/m";
  auto r = env.h().ok("export_formats",
                      {{"runId", env.run}, {"formats", {"onnx", "rknn"}}, {"size", 640}, {"outDir", out.string()}});
  EXPECT_EQ(r, json::parse(R"([{"format":"onnx","path":")" + (out / "model.onnx").string() +
                           R"(","ok":true,"note":"640"},{"format":"rknn","path":")" + (out / "rknn").string() +
                           R"(","ok":true,"note":"640"}])"));
  std::vector<std::string> logs;
  for (auto& e : env.h().events())
    if (e["event"] == "deploy-log") logs.push_back(e["payload"]);
  EXPECT_NE(std::ranges::find(logs, "onnx：完成"), logs.end());
  EXPECT_NE(std::ranges::find(logs, "weights best.pt"), logs.end());
  EXPECT_FALSE(fs::exists(out / ".export.json"));
  EXPECT_EQ(env.h().error("export_formats",
                          {{"runId", env.run}, {"formats", {"onnx"}}, {"size", 640}, {"outDir", out.string()}}),
            "输出目录不为空：" + out.string());
}

// An export killed while the worker writes a model: no cut-short file under a model's name, and an
// export into the same folder afterwards makes a whole set.
TEST(DeployHarness, AKilledExportLeavesNoModelAndTheFolderTakesTheNextOne) {
  DeployEnv env;
  env.f.scenario({{"export-formats", {{{"job_opts", {{"hold", "onnx"}}}}, {{"default", true}}}}});
  auto out = env.f.dir() / "exports/k";
  json args = {{"runId", env.run}, {"formats", {"rknn", "onnx"}}, {"size", 640}, {"outDir", out.string()}};
  env.h().start("x", "export_formats", args);
  auto begun = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "model.onnx" && it->file_size(ec) > 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(begun, std::chrono::seconds(60)));
  env.h().kill_now();
  EXPECT_FALSE(fs::exists(out / "model.onnx"));
  EXPECT_FALSE(fs::exists(out / "rknn"));

  env.f.scenario(json::object());
  env.restart();
  auto r = env.h().ok("export_formats", args);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["path"], (out / "model.onnx").string());
  EXPECT_EQ(read_file(out / "model.onnx").value(), "fake onnx 640\n");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"model.onnx", "rknn"}));
}

TEST(DeployHarness, BuildServiceFromTheWorkerBesideTheProgram) {
  DeployEnv env(true, true);
  env.h().ok("set_language", {{"lang", "zh-TW"}});
  auto out = env.f.dir() / "pkgs/site";
  json config = {{"streams", json::array()}, {"port", 8090}, {"alert", {{"min_score", 0.5}, {"cooldown", 60}}}};
  EXPECT_EQ(env.h().ok("build_service", {{"runId", env.run}, {"config", config}, {"outDir", out.string()}}),
            out.string());
  EXPECT_EQ(read_file(out / "config.json").value(),
            "{\n  \"alert\": {\n    \"cooldown\": 60,\n    \"min_score\": 0.5\n  },\n  \"model\": \"model.onnx\",\n"
            "  \"port\": 8090,\n  \"streams\": []\n}");
  // The template with the language's translations over it.
  const fs::path i18n = kWorker / "service-i18n";
  EXPECT_EQ(read_file(out / "README.md").value(), read_file(i18n / "README.zh-TW.md").value());
  EXPECT_EQ(read_file(out / "run.bat").value(), read_file(i18n / "run.zh-TW.bat").value());
  EXPECT_EQ(read_file(out / "run.sh").value(), read_file(i18n / "run.zh-TW.sh").value());
  EXPECT_EQ(read_file(out / "locale.json").value(), read_file(i18n / "zh-TW.json").value());
  EXPECT_EQ(read_file(out / "service.py").value(), read_file(kWorker / "service/service.py").value());
  EXPECT_EQ(read_file(out / "requirements.txt").value(), "onnxruntime\nopencv-python-headless\nnumpy\n");
  EXPECT_TRUE(fs::exists(out / "model.onnx"));
  EXPECT_EQ(env.h().error("build_service", {{"runId", env.run}, {"config", json::array()}, {"outDir", "/x"}}).find(
                "JSON"),
            0u);
  fs::remove(env.f.dir() / "app/worker/service/run.sh");
  auto other = env.f.dir() / "pkgs/other";
  EXPECT_EQ(env.h().error("build_service", {{"runId", env.run}, {"config", nullptr}, {"outDir", other.string()}}),
            "安裝檔案不完整，缺少服務範本 run.sh");
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace deploy_harness_test
