/*
 * Drives training from start to end, mostly through the program's commands in a harness, with a
 * fake worker in place of the real one. A test sets up a project and labels, writes the scenario
 * the worker will follow, starts a run, then compares the reply, the run's row, its folder, the
 * events and the worker's own record of how it was called. The scenario must be written before the
 * start it is meant for. The TrainingStart tests close the harness first and call the training
 * functions directly, to reach timings that commands can't produce.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"
#include <signal.h>

#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "fake_runtime.hpp"
#include "proc_state.hpp"
#include "harness_client.hpp"
#include "images/project_dir.hpp"
#include "state/project.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "training/jobs.hpp"
#include "training/start.hpp"

namespace training_harness_test {

using namespace tagloom;
using testkit::Harness;
using testkit::write_text;
namespace fs = std::filesystem;

namespace {

// The fixture pictures are copied before use, so a test never works on the originals.
const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";

// A detection project with three labelled pictures in a harness that finds the fake worker.
struct TrainEnv {
  // Declared first because home, local and the harness are built from its folder. Members go in
  // reverse order, so the harness is gone before the fake runtime is.
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  fs::path local = home / ".local/share/com.dovecrest.tagloom";
  std::unique_ptr<Harness> harness;
  fs::path folder;

  // Interpreter, PATH and scenario file have to be in place before the harness starts the program.
  // With python false no interpreter is installed, for the tests about a missing environment.
  explicit TrainEnv(std::map<std::string, std::string> env = {}, bool python = true, const std::string& task = "detect") {
    if (python) f.install_python(local / "env/bin/python");
    // The fake tools come first, so they win over system programs of the same name.
    env["PATH"] = f.tools().string() + ":/usr/bin:/bin";
    // The harness takes the scenario file's path now; tests rewrite the file later.
    f.scenario(json::object());
    harness = std::make_unique<Harness>(home, env);
    auto& h = *harness;
    folder = h.ok("create_project", {{"parent", f.dir().string()}, {"name", "p"}, {"task", task}})["path"].get<std::string>();
    fs::create_directories(f.dir() / "pictures");
    json paths = json::array();
    for (auto n : {"red.png", "green.png", "blue.png"}) {
      fs::copy_file(kPictures / n, f.dir() / "pictures" / n);
      paths.push_back((f.dir() / "pictures" / n).string());
    }
    // With copy false the project refers to the pictures where they lie, outside its own folder.
    h.ok("import_images", {{"paths", paths}, {"copy", false}});
  }
  Harness& h() { return *harness; }
  // The limit of 10 is enough for the three pictures the constructor imports.
  std::vector<int64_t> image_ids() {
    std::vector<int64_t> ids;
    auto listed = h().ok("list_images", {{"offset", 0}, {"limit", 10}});
    for (auto& it : listed["items"]) ids.push_back(it["id"]);
    return ids;
  }
  // Gives each picture one annotation of the same new label and returns the label's id. Any type
  // but "bbox" is saved with null data, so "tag" leaves the project without boxes.
  int64_t label(const std::string& type = "bbox") {
    int64_t cat = h().ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
    json data = type == "bbox" ? json{2, 2, 8, 8} : json(nullptr);
    for (auto id : image_ids())
      h().ok("save_annotations", {{"imageId", id}, {"annotations", {{{"type", type}, {"labelId", cat}, {"data", data}}}}});
    return cat;
  }
  // Returns the raw reply, holding "ok" or "error", so a test can look at a refusal instead of
  // failing on it.
  json start(json config) { return h().call("start_training", {{"config", config}}); }
  // Waits (generously) until no training runs, then returns the run.
  json wait_end(int64_t id) {
    // Polls running_run and reads the detail only once it is null, so the status returned is the
    // final one. It throws on timeout because ASSERT can't be used in a function that returns a
    // value.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!h().ok("running_run").is_null()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("training did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return h().ok("run_detail", {{"id", id}});
  }
  void wait_for_file(const fs::path& p) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no " + p.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (auto& e : h().events())
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  // Replaces the whole scenario, so call it before start(); a worker already running is not what
  // it is for.
  void train_scenario(const json& steps) { f.scenario({{"train", steps}}); }
  // A second connection to the project's database beside the program's own, used to plant rows no
  // command would write and to read tables directly.
  support::Db db() { return support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value(); }
  std::vector<std::string> run_folders() {
    std::vector<std::string> out;
    // With the error code a missing runs folder gives an empty list instead of an exception;
    // several tests rely on that to show nothing was made.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder / "runs", ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so names are sorted to let two snapshots be compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Gone, or dead and waiting for its new parent to reap it.
bool ended(pid_t pid) {
  // A kill takes effect a little later, so the process is polled for up to 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (testkit::process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Only the four basic fields. Tests leave out lr, device, ratios and the rest on purpose, to see
// them filled in.
const json kBasic = {{"model", "yolox_s"}, {"epochs", 2}, {"imgSize", 128}, {"batch", 2}};

// Merges one level deep: a nested object such as "aug" replaces the old one whole. base is a copy,
// so kBasic stays as it is.
json with(json base, const json& extra) {
  for (auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

}  // namespace

TEST(TrainingHarness, TrainsToDoneAndTellsTheUser) {
  TrainEnv s;
  s.label();
  auto r = s.start(kBasic);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  int64_t id = r["ok"];
  auto detail = s.wait_end(id);
  auto run = detail["run"];
  EXPECT_EQ(run["status"], "done");
  EXPECT_EQ(run["bestMap50"], 0.5);
  EXPECT_EQ(run["hasWeights"], true);
  // The whole name must match, so a free name gets no "_1" suffix.
  EXPECT_TRUE(std::regex_match(run["name"].get<std::string>(), std::regex(R"(\d{8}_\d{6})")));
  EXPECT_EQ(detail["metrics"].size(), 2u);
  auto log = detail["log"].dump();
  EXPECT_NE(log.find("classes: cat"), std::string::npos);
  // The metrics message also leaves a readable line in the log, while the progress percentage
  // checked below stays out of it.
  EXPECT_NE(log.find("第 2 轮：loss 0.3333，mAP50 0.500"), std::string::npos);
  EXPECT_NE(log.find("loading dataset"), std::string::npos);
  EXPECT_EQ(log.find("45%"), std::string::npos);
  EXPECT_EQ(detail["error"], nullptr);

  // What the run stores, and what the worker was given.
  auto cfg = run["config"];
  // The request had none of these fields: the stored config shows the defaults.
  EXPECT_EQ(cfg["lr"], 0.01);
  EXPECT_EQ(cfg["device"], "auto");
  EXPECT_EQ(cfg["onlyReviewed"], false);
  EXPECT_EQ(cfg["ratios"], json::parse("[0.8,0.2,0.0]"));
  EXPECT_EQ(cfg["version"], nullptr);
  EXPECT_EQ(cfg["baseRun"], nullptr);
  EXPECT_EQ(cfg["aug"], nullptr);
  EXPECT_EQ(cfg["classes"], json::array({"cat"}));
  EXPECT_EQ(cfg["images"]["boxes"], 3);
  EXPECT_EQ(cfg["images"]["anns"], 3);
  // The third ratio is 0, so train and val must share out the three pictures between them. How
  // they are divided is left open.
  EXPECT_EQ(cfg["images"]["train"].get<int>() + cfg["images"]["val"].get<int>(), 3);
  EXPECT_FALSE(cfg.contains("versionName"));
  fs::path dir = run["dir"].get<std::string>();
  EXPECT_EQ(dir, s.folder / "runs" / run["name"].get<std::string>());
  auto text = read_file(dir / "config.json").value();
  auto job = json::parse(text);
  // The worker's file is apart from the stored config: it has snake_case keys in alphabetical
  // order, and leaves out aug and init_weights when they aren't asked for.
  std::vector<std::string> keys;
  for (auto& [k, v] : job.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch", "classes", "data", "device", "epochs", "img_size", "lr", "model",
                                            "out", "task"}));
  EXPECT_NE(text.find("\n  \"batch\": 2,"), std::string::npos);
  EXPECT_EQ(job["data"], (dir / "dataset").string());
  EXPECT_EQ(job["out"], dir.string());
  EXPECT_TRUE(fs::exists(dir / "dataset/annotations"));
  auto rec = s.f.records().back();
  EXPECT_EQ(rec["argv"], json::array({"train", (dir / "config.json").string()}));
  EXPECT_EQ(rec["cwd"], dir.string());
  EXPECT_EQ(rec["stdin_is_devnull"], true);
  // A process group of its own lets the worker be ended together with the helpers it starts.
  EXPECT_EQ(rec["pgid_is_own"], true);

  // Every message was forwarded with the project; the notification came before "finished".
  auto evs = s.events("train-event");
  ASSERT_FALSE(evs.empty());
  for (auto& e : evs) {
    EXPECT_EQ(e["runId"], id);
    EXPECT_EQ(e["project"], s.folder.string());
  }
  EXPECT_EQ(evs.back()["event"], json::parse(R"({"type":"finished","status":"done"})"));
  // The sequence holds events and shell requests in one order, which is what makes "before"
  // testable across the two kinds.
  auto& seq = s.h().sequence();
  auto notify = std::find_if(seq.begin(), seq.end(), [](const json& j) { return j.contains("shell") && j["shell"].contains("notify"); });
  auto finished = std::find_if(seq.begin(), seq.end(), [](const json& j) {
    // Other entries may have no payload or one that isn't an object, and looking up a key in those
    // would throw inside the search.
    if (!j.contains("payload") || !j["payload"].is_object() || !j["payload"].contains("event")) return false;
    const json& e = j["payload"]["event"];
    return e.is_object() && e.value("type", "") == "finished";
  });
  ASSERT_NE(notify, seq.end());
  EXPECT_EQ((*notify)["shell"]["notify"]["title"], "Tagloom 训练完成");
  EXPECT_LT(notify - seq.begin(), finished - seq.begin());

  // The export writes model.onnx beside best.pt with the worker's lines as events.
  auto onnx = s.h().ok("export_onnx", {{"id", id}});
  EXPECT_EQ(onnx, (dir / "model.onnx").string());
  EXPECT_FALSE(s.events("onnx-log").empty());
  EXPECT_EQ(s.h().ok("list_runs")[0]["hasOnnx"], true);
}

TEST(TrainingHarness, OneAtATimeAndAStopEndsItStopped) {
  TrainEnv s;
  s.label();
  // 500 epochs with a delay keep the run going while the checks below are made; it is meant to end
  // only by the stop.
  s.train_scenario({{{"job_opts", {{"epochs", 500}, {"iters", 5}, {"delay", 0.05}}}}, {{"default", true}}});
  int64_t id = s.start(kBasic)["ok"];
  EXPECT_EQ(s.start(kBasic)["error"], "已经有训练在进行中");
  EXPECT_EQ(s.start(with(kBasic, {{"epochs", 0}}))["error"], "已经有训练在进行中") << "refused before the request is read";
  EXPECT_EQ(s.h().ok("running_run"), id);
  EXPECT_EQ(s.h().error("delete_run", {{"id", id}}), "训练还在进行，先停止再删除");
  // Another run goes while this one trains.
  auto db = s.db();
  db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('old', 'torchvision', 'detect', 'done', '{}', 1)").value();
  int64_t old = db.last_insert_rowid();
  fs::create_directories(s.folder / "runs/old");
  EXPECT_EQ(s.h().ok("delete_run", {{"id", old}}), nullptr);
  EXPECT_FALSE(fs::exists(s.folder / "runs/old"));

  // A wrong id during a run gets a different answer from a stop when nothing runs at all, which is
  // checked further down.
  EXPECT_EQ(s.h().error("stop_training", {{"id", id + 1}}), "这个训练没有在进行");
  EXPECT_EQ(s.h().ok("stop_training", {{"id", id}}), nullptr);
  auto detail = s.wait_end(id);
  EXPECT_EQ(detail["run"]["status"], "stopped");
  EXPECT_EQ(detail["error"], nullptr);
  // The stop request is a file in the run's folder, and it must not be left there once the run has
  // ended.
  EXPECT_FALSE(fs::exists(fs::path(detail["run"]["dir"].get<std::string>()) / "STOP"));
  EXPECT_TRUE(s.h().shell_requests().empty()) << "no notification for a stopped run";
  EXPECT_EQ(s.events("train-event").back()["event"]["status"], "stopped");
  EXPECT_EQ(s.h().error("stop_training", {{"id", id}}), "没有正在进行的训练");
  EXPECT_EQ(s.h().error("delete_run", {{"id", 999}}), "训练记录不存在");
  EXPECT_EQ(s.h().ok("delete_run", {{"id", id}}), nullptr);
  EXPECT_FALSE(fs::exists(detail["run"]["dir"].get<std::string>()));
  // Both rows are gone, the planted one and the stopped one.
  EXPECT_EQ(s.h().ok("list_runs"), json::array());
}

TEST(TrainingHarness, WorkersThatDoNotEndOnTheirOwn) {
  struct Case {
    std::string name;
    json steps;
    bool stop;
    std::string status, error_start;
  };
  // A run that was stopped by the user stays "stopped" even if the worker had to be ended by
  // force, and the error text then tells of the abnormal exit. Closed output is not taken for the
  // end of the run. In the last case the worker reports done and exits with 0, so a helper still
  // holding the pipes must neither delay nor spoil the result.
  std::vector<Case> cases = {
      {"ignores STOP", {{{"job_opts", {{"epochs", 500}, {"ignore_stop", true}, {"delay", 0.05}}}}, {{"default", true}}},
       true, "stopped", "训练进程异常退出（1）"},
      {"closes its output and lives on", {{{"close_stdout", true}}, {{"hang", true}}}, true, "stopped",
       "训练进程异常退出（1）"},
      {"crashes without a final message", {{{"job_opts", {{"crash_after", 1}}}}, {{"default", true}}}, false, "failed",
       "训练进程异常退出（3）"},
      {"exits while a helper keeps the pipes",
       {{{"grandchild", "HELPER"}}, {{"json", {{"type", "done"}}}}, {{"exit", 0}}}, false, "done", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrainEnv s(std::map<std::string, std::string>{{"TAGLOOM_TEST_STOP_CHECKS", "1"}});
    s.label();
    fs::path helper = s.f.dir() / "helper.pid";
    json steps = c.steps;
    // "HELPER" is a placeholder: the real path lies in the temporary folder, which exists only
    // once TrainEnv is built.
    if (steps[0].contains("grandchild")) steps[0]["grandchild"] = helper.string();
    s.train_scenario(steps);
    int64_t id = s.start(kBasic)["ok"];
    if (c.stop) {
      // Gives the worker a moment to get going, so that the stop meets a live process.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s.h().ok("stop_training", {{"id", id}});
    }
    auto detail = s.wait_end(id);
    EXPECT_EQ(detail["run"]["status"], c.status);
    // An expected error is a first line, then an empty line, then further text. For the crash that
    // text must hold the worker's traceback.
    if (c.error_start.empty())
      EXPECT_EQ(detail["error"], nullptr);
    else
      EXPECT_TRUE(detail["error"].get<std::string>().starts_with(c.error_start + "\n\n")) << detail["error"];
    if (c.name.starts_with("crashes")) {
      EXPECT_NE(detail["error"].get<std::string>().find("Traceback: fake crash"), std::string::npos);
      ASSERT_FALSE(s.h().shell_requests().empty());
      EXPECT_EQ(s.h().shell_requests()[0]["notify"]["title"], "Tagloom 训练失败");
    }
    // Only the case with a helper writes this file; the other cases skip the check.
    if (fs::exists(helper)) {
      pid_t pid = std::stoi(read_file(helper).value());
      EXPECT_TRUE(ended(pid)) << "the helper was ended with the group";
    }
  }
}

TEST(TrainingHarness, OutputThatIsNotUtf8AndOutputInBulk) {
  TrainEnv s;
  s.label();
  s.train_scenario({{{"out_bytes", "6f6b20ff0a"}},
                    {{"out_repeat", {{"text", "Epoch x"}, {"count", 100000}}}},
                    {{"json", {{"type", "log"}, {"msg", "after"}}}},
                    {{"json", {{"type", "done"}}}}});
  int64_t id = s.start(kBasic)["ok"];
  auto detail = s.wait_end(id);
  EXPECT_EQ(detail["run"]["status"], "done");
  EXPECT_EQ(detail["log"].back(), "after");
  auto log = read_file(fs::path(detail["run"]["dir"].get<std::string>()) / "log.txt").value();
  // The invalid byte is stored as U+FFFD, whose UTF-8 form is EF BF BD, so the line is kept and
  // the log stays valid text.
  EXPECT_TRUE(log.starts_with("ok \xEF\xBF\xBD\n"));
  // One line with the bad byte, 100000 repeated ones and "after" make 100002. The done message
  // adds none, and a lost or split line would change the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 100002);
}

TEST(TrainingHarness, StartRefusalsLeaveNothingBehind) {
  {
    testkit::TempDir home;
    Harness h(home.path());
    EXPECT_EQ(h.error("start_training", {{"config", kBasic}}), "还没有打开项目");
    EXPECT_EQ(h.error("list_runs"), "还没有打开项目");
    EXPECT_EQ(h.ok("running_run"), nullptr);
    // 5.0 is a float, not an integer, and is refused for its type even with no project open. So
    // the shape of the request is checked before the project is.
    EXPECT_NE(h.error("start_training", {{"config", with(kBasic, {{"epochs", 5.0}})}}).find("expected u32"), std::string::npos);
  }
  TrainEnv s;
  s.label();
  auto db = s.db();
  // The folder comes into being only through best.pt, so a run without weights has a row and no
  // folder.
  auto add_run = [&](const std::string& dir, const std::string& engine, const std::string& config, bool weights) {
    db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES (?1, ?2, 'detect', 'done', ?3, 1)",
               dir, engine, config)
        .value();
    if (weights) write_text(s.folder / "runs" / dir / "best.pt", "w");
    return db.last_insert_rowid();
  };
  int64_t external = add_run("ext", "external", R"({"model":"yolox_s"})", true);
  int64_t no_weights = add_run("nw", "torchvision", R"({"model":"yolox_s"})", false);
  int64_t other_model = add_run("om", "torchvision", R"({"model":"yolox_m"})", true);
  int64_t no_model = add_run("nm", "torchvision", R"({})", true);
  // Taken after the planted runs, so a refused start that leaves a folder shows up as a
  // difference.
  auto folders = s.run_folders();
  struct Case {
    json extra;
    std::string error;
  };
  // Each case changes kBasic only in what it needs to be refused. An imgSize of 128 passes in
  // other tests, 127 does not. A base run whose config names no model is treated like one with
  // another model.
  std::vector<Case> cases = {
      {{{"epochs", 0}}, "训练参数不对"},
      {{{"batch", 0}}, "训练参数不对"},
      {{{"imgSize", 127}}, "训练参数不对"},
      {{{"imgSize", 128}, {"model", "cls_resnet50"}}, "这个模型和项目的任务类型不匹配，请重新选择模型"},
      {{{"model", "maskrcnn_r50"}}, "这个模型和项目的任务类型不匹配，请重新选择模型"},
      {{{"baseRun", 999}}, "训练记录不存在"},
      {{{"baseRun", external}}, "导入的外部模型不能接着训练"},
      {{{"baseRun", no_weights}}, "那次训练没有产出模型，不能接着训"},
      {{{"baseRun", other_model}}, "接着训练要用和那次相同的模型"},
      {{{"baseRun", no_model}}, "接着训练要用和那次相同的模型"},
      {{{"onlyReviewed", true}}, "没有已审核的图片"},
      {{{"version", 5}}, "数据集版本不存在"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    EXPECT_EQ(s.start(with(kBasic, c.extra))["error"], c.error);
    EXPECT_EQ(s.run_folders(), folders);
    EXPECT_EQ(s.h().ok("list_runs").size(), 4u);
    // A refused start must also give back the slot, or the next case would be told that a training
    // is running.
    EXPECT_EQ(s.h().ok("running_run"), nullptr);
  }
  EXPECT_TRUE(s.f.records().empty()) << "no worker was started";
}

TEST(TrainingHarness, NothingToTrainAndNoInterpreter) {
  {
    TrainEnv s;
    // Tags are annotations, but a detection project can't train on them, so this counts as having
    // none.
    s.label("tag");
    EXPECT_EQ(s.start(kBasic)["error"], "没有任何标注，先标注一些图片再训练");
    EXPECT_TRUE(s.run_folders().empty());
  }
  {
    TrainEnv s({}, false);
    s.label();
    // Refused before a run is recorded: the list further down holds only the later, failed start.
    EXPECT_EQ(s.start(kBasic)["error"], "还没有训练环境，请先到「设置」里安装");
    // A path set by the user gets past the check for an environment, and the failure comes only
    // when the process is started. By then the run has its row, so it is kept as "failed" with the
    // same text the caller got.
    s.h().ok("save_settings", {{"settings", {{"python", (s.f.dir() / "missing/python").string()}}}});
    auto e = s.start(kBasic)["error"].get<std::string>();
    EXPECT_TRUE(e.starts_with("无法启动训练进程：")) << e;
    auto runs = s.h().ok("list_runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["status"], "failed");
    EXPECT_EQ(s.h().ok("run_detail", {{"id", runs[0]["id"]}})["error"], e);
    EXPECT_EQ(s.h().ok("running_run"), nullptr);
    // The slot was given back.
    EXPECT_EQ(s.start(kBasic)["error"], e);
  }
}

TEST(TrainingHarness, FolderNamesBaseRunsAndDeletion) {
  TrainEnv s;
  s.label();
  // Every name the next seconds could take is taken, and so is its first retry.
  for (int i = 0; i < 6; ++i) {
    // Six seconds are covered because the start happens a little after the loop, and its clock
    // decides the name.
    std::time_t t = std::time(nullptr) + i;
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    fs::create_directories(s.folder / "runs" / buf);
    fs::create_directories(s.folder / "runs" / (std::string(buf) + "_1"));
  }
  int64_t first = s.start(kBasic)["ok"];
  auto base = s.wait_end(first)["run"];
  // The plain name and "_1" are both taken, so the search has to go on to "_2".
  EXPECT_TRUE(base["name"].get<std::string>().ends_with("_2")) << base["name"];

  auto r = s.start(with(kBasic, {{"baseRun", first}, {"aug", {{"hflip", true}}}}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  auto cont = s.wait_end(r["ok"])["run"];
  // The base run's name is stored beside its id, taken from the run itself, as the request held
  // only the id.
  EXPECT_EQ(cont["config"]["baseRunName"], base["name"]);
  EXPECT_EQ(cont["config"]["baseRun"], first);
  EXPECT_EQ(cont["config"]["aug"], json({{"hflip", true}}));
  auto job = json::parse(read_file(fs::path(cont["dir"].get<std::string>()) / "config.json").value());
  // Continuing means that the worker begins from the base run's best.pt, passed as a full path.
  EXPECT_EQ(job["init_weights"], (fs::path(base["dir"].get<std::string>()) / "best.pt").string());
  EXPECT_EQ(job["aug"], json({{"hflip", true}}));

  // Rows whose dir is not a plain name lose their row and nothing else.
  fs::create_directories(s.f.dir() / "victim");
  write_text(s.f.dir() / "victim" / "keep.txt", "x");
  write_text(s.folder / "runs" / "a" / "b" / "keep.txt", "x");
  auto db = s.db();
  // Joined to the runs folder, these would reach the project folder, a sibling path, an absolute
  // path, a nested folder and the runs folder itself. Deleting any of them would take files that
  // don't belong to the run.
  for (const std::string& dir : std::vector<std::string>{"..", "../victim", (s.f.dir() / "victim").string(), "a/b", ""}) {
    SCOPED_TRACE(dir);
    db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES (?1, 'torchvision', 'detect', 'done', '{}', 1)", dir)
        .value();
    int64_t id = db.last_insert_rowid();
    EXPECT_EQ(s.h().ok("delete_run", {{"id", id}}), nullptr);
    EXPECT_EQ(s.h().error("run_detail", {{"id", id}}), "训练记录不存在");
  }
  EXPECT_TRUE(fs::exists(s.f.dir() / "victim" / "keep.txt"));
  EXPECT_TRUE(fs::exists(s.folder / "runs" / "a" / "b" / "keep.txt"));
  // The row with ".." points at the project folder, so a careless delete would have taken the
  // database with it.
  EXPECT_TRUE(fs::exists(s.folder / "annotations.db"));
  // A link in runs goes as the link.
  fs::create_directory_symlink(s.f.dir() / "victim", s.folder / "runs" / "link");
  db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('link', 'torchvision', 'detect', 'done', '{}', 1)").value();
  EXPECT_EQ(s.h().ok("delete_run", {{"id", db.last_insert_rowid()}}), nullptr);
  // symlink_status looks at the link itself; plain exists() would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.folder / "runs" / "link")));
  EXPECT_TRUE(fs::exists(s.f.dir() / "victim" / "keep.txt"));
}

TEST(TrainingStart, TwoStartsAtOnceMakeOneRun) {
  fs::path folder;
  TrainEnv s;
  s.label();
  folder = s.folder;
  // The program lets go of the project first; from here the test loads it in its own process.
  s.harness->close();
  auto project = images::load_project(folder).value();
  // The constructor put an interpreter under the harness's home. The direct calls use f.rt, so one
  // is installed for that as well.
  s.f.install_python();
  s.f.scenario({{"train", {{{"job_opts", {{"epochs", 500}, {"delay", 0.05}}}}, {{"default", true}}}}});
  auto jobs = std::make_shared<training::Jobs>();
  auto config = training::read_train_config(kBasic).value();
  // Result needs a value to begin with, so both start as failures. Each thread writes only its own
  // element, so the vector needs no lock.
  std::vector<Result<int64_t>> results(2, fail(AppError::message("")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = training::start_training_job(project, s.f.rt, jobs, config, {}); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (auto& r : results) {
    if (r) ++ok;
    else EXPECT_EQ(r.error().cause, "已经有训练在进行中");
  }
  // Which thread wins is open, but exactly one must, and the loser must get the usual refusal.
  EXPECT_EQ(ok, 1);
  int64_t id = results[0] ? *results[0] : *results[1];
  {
    // The running job may use the same database from its own thread, so the query is made under
    // the project's lock.
    std::lock_guard lock(project->mu);
    EXPECT_EQ(project->db.query_value<int64_t>("SELECT COUNT(*) FROM runs").value(), 1);
  }
  ASSERT_TRUE(training::stop_training_job(*jobs, id));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      // The lock is held only for the look at running. Keeping it through the sleep would block
      // the job from clearing it.
      std::lock_guard lock(jobs->mu);
      if (!jobs->running) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(project->mu);
  // Relies on the final status being written before the slot is freed, since the loop above waits
  // only for the slot.
  EXPECT_EQ(project->db.query_value<std::string>("SELECT status FROM runs").value(), "stopped");
}

TEST(TrainingHarness, TrainsOnASavedVersion) {
  TrainEnv s;
  s.label();
  s.h().ok("assign_splits", {{"ratios", {0.4, 0.6, 0}}, {"all", true}});
  int64_t version = s.h().ok("create_version", {{"name", "before cleanup"}, {"note", ""}, {"ratios", {0.8, 0.2, 0}}})["id"];
  std::map<std::string, std::set<int64_t>> stored;
  {
    // The inner block closes the statement and the connection before the program changes the
    // project again.
    auto db = s.db();
    auto st = db.prepare("SELECT image_id, split FROM version_images WHERE version_id = ?1").value();
    st.bind(1, version).value();
    while (st.step().value()) stored[st.col<std::string>(1)].insert(st.col<int64_t>(0));
  }
  // With an empty side the comparisons below would prove little, so both splits must hold a
  // picture.
  ASSERT_FALSE(stored["val"].empty());
  ASSERT_FALSE(stored["train"].empty());
  // The live project moves on: everything in train, one picture without its box.
  s.h().ok("assign_splits", {{"ratios", {1, 0, 0}}, {"all", true}});
  // Saving an empty list removes that picture's box, so the live project has two boxes and the
  // version still three.
  s.h().ok("save_annotations", {{"imageId", s.image_ids()[0]}, {"annotations", json::array()}});

  // The request asks for half and half as well, but the version's own splits must win, as the
  // counts below show.
  auto r = s.start(with(kBasic, {{"version", version}, {"ratios", {0.5, 0.5, 0}}}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  auto run = s.wait_end(r["ok"])["run"];
  EXPECT_EQ(run["status"], "done");
  auto cfg = run["config"];
  EXPECT_EQ(cfg["version"], version);
  EXPECT_EQ(cfg["versionName"], "before cleanup");
  EXPECT_EQ(cfg["images"]["boxes"], 3) << "the version's annotations, not the live ones";
  EXPECT_EQ(cfg["images"]["train"], stored["train"].size());
  EXPECT_EQ(cfg["images"]["val"], stored["val"].size());
  fs::path dataset = fs::path(run["dir"].get<std::string>()) / "dataset";
  // Compares the picture ids and not just the counts: the same number of other pictures would
  // otherwise pass.
  for (std::string split : {"train", "val"}) {
    SCOPED_TRACE(split);
    auto doc = json::parse(read_file(dataset / "annotations" / ("instances_" + split + ".json")).value());
    std::set<int64_t> ids;
    for (auto& im : doc["images"]) ids.insert(im["id"].get<int64_t>());
    EXPECT_EQ(ids, stored[split]);
  }
  EXPECT_EQ(s.db().query_value<int64_t>("SELECT COUNT(*) FROM images WHERE split = 'train'").value(), 3)
      << "a version start leaves the live splits alone";

  // Once the version is gone its id names nothing.
  s.h().ok("delete_version", {{"id", version}});
  // Taken after the version run made its folder, so the refused start must add nothing to it.
  auto folders = s.run_folders();
  EXPECT_EQ(s.start(with(kBasic, {{"version", version}}))["error"], "数据集版本不存在");
  EXPECT_EQ(s.run_folders(), folders);
}

TEST(TrainingHarness, PoseAndClassifyProjects) {
  {
    TrainEnv s({}, true, "pose");
    // label() saves plain boxes, which a pose project can't train on, hence the refusal that
    // follows.
    int64_t cat = s.label();
    EXPECT_EQ(s.start({{"model", "keypointrcnn_r50"}, {"epochs", 1}, {"imgSize", 128}, {"batch", 1}})["error"],
              "还没有关键点标注，先标注一些目标再训练");
    EXPECT_TRUE(s.run_folders().empty());
    json kpts = json::array();
    // Writes 17 triples of x, y and visibility on a grid four wide: i = 0 gives 3, 3, 2 and i = 5
    // gives 4, 4, 0. Only the first point is marked visible, which is enough for the object to
    // count.
    for (int i = 0; i < 17; ++i) {
      kpts.push_back(3 + i % 4);
      kpts.push_back(3 + i / 4);
      kpts.push_back(i == 0 ? 2 : 0);
    }
    json object = json::object();
    object["box"] = json::array({2, 2, 8, 8});
    object["kpts"] = kpts;
    json ann = {{"type", "keypoints"}, {"labelId", cat}, {"data", object}};
    for (auto id : s.image_ids())
      s.h().ok("save_annotations", {{"imageId", id}, {"annotations", json::array({ann})}});
    auto r = s.start({{"model", "keypointrcnn_r50"}, {"epochs", 1}, {"imgSize", 128}, {"batch", 1}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    auto run = s.wait_end(r["ok"])["run"];
    EXPECT_EQ(run["status"], "done");
    EXPECT_EQ(run["config"]["images"]["anns"], 3);
    auto job = json::parse(read_file(fs::path(run["dir"].get<std::string>()) / "config.json").value());
    EXPECT_EQ(job["task"], "pose");
    EXPECT_EQ(job["classes"], json::array({"cat"}));
    EXPECT_EQ(job["num_keypoints"], 17);
    ASSERT_EQ(job["keypoints"].size(), 17u);
    // The first five names fix the order, which has to agree with the order of the points in the
    // labels.
    EXPECT_EQ(std::vector<json>(job["keypoints"].begin(), job["keypoints"].begin() + 5),
              (std::vector<json>{"鼻子", "左眼", "右眼", "左耳", "右耳"}));
    // Entry i names the point that takes its place when the picture is mirrored: 1 and 2 swap, as
    // the left and right eye do, and 0, the nose, stays.
    EXPECT_EQ(job["flip_index"], json::parse("[0,2,1,4,3,6,5,8,7,10,9,12,11,14,13,16,15]"));
  }
  {
    TrainEnv s({}, true, "classify");
    // These are boxes again; a classification project needs tags, so the first start finds nothing
    // to use.
    int64_t cat = s.label();
    // The class-folder export itself refuses a project without tags, before the count is looked at.
    auto nothing = s.start({{"model", "cls_mobilenet"}, {"epochs", 1}, {"imgSize", 224}, {"batch", 4}});
    EXPECT_EQ(nothing["error"], "还没有给图片打类别标签");
    EXPECT_TRUE(s.run_folders().empty());
    for (auto id : s.image_ids())
      s.h().ok("save_annotations", {{"imageId", id}, {"annotations", {{{"type", "tag"}, {"labelId", cat}, {"data", nullptr}}}}});
    // The labels are fine by now, so this refusal can only come from yolox_s being a detection
    // model.
    EXPECT_EQ(s.start(kBasic)["error"], "这个模型和项目的任务类型不匹配，请重新选择模型");
    auto r = s.start({{"model", "cls_mobilenet"}, {"epochs", 1}, {"imgSize", 224}, {"batch", 4}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    auto run = s.wait_end(r["ok"])["run"];
    EXPECT_EQ(run["status"], "done");
    EXPECT_EQ(run["config"]["images"]["anns"], 3);
    fs::path dir = run["dir"].get<std::string>();
    auto job = json::parse(read_file(dir / "config.json").value());
    EXPECT_EQ(job["task"], "classify");
    EXPECT_EQ(job["classes"], json::array({"cat"}));
    EXPECT_FALSE(job.contains("num_keypoints") || job.contains("keypoints") || job.contains("flip_index"));
    // Class folders, not COCO files.
    EXPECT_FALSE(fs::exists(dir / "dataset/annotations/instances_train.json"));
    // Counts the files in folders named "cat" at any depth, so it doesn't matter which split a
    // picture went to.
    size_t pictures = 0;
    for (auto& e : fs::recursive_directory_iterator(dir / "dataset"))
      if (e.is_regular_file() && e.path().parent_path().filename() == "cat") ++pictures;
    EXPECT_EQ(pictures, 3u);
  }
}

TEST(TrainingHarness, ExitWhileTrainingEndsTheWorker) {
  TrainEnv s;
  s.label();
  // The worker ignores the stop file and has 5000 epochs ahead, so within the test it ends only if
  // it is killed.
  s.train_scenario({{{"job_opts", {{"epochs", 5000}, {"ignore_stop", true}, {"delay", 0.05}}}}, {{"default", true}}});
  int64_t id = s.start(kBasic)["ok"];
  // metrics.jsonl shows that the worker is training and not still starting when the program is
  // closed.
  s.wait_for_file(s.folder / "runs" / s.h().ok("run_detail", {{"id", id}})["run"]["name"].get<std::string>() / "metrics.jsonl");
  auto recs = s.f.records();
  ASSERT_EQ(recs.size(), 1u);
  pid_t worker = recs[0]["pid"].get<int>();
  EXPECT_EQ(s.h().close(), 0);
  EXPECT_TRUE(ended(worker)) << "the worker outlived the program";

  // Opened again, the run tells it did not finish.
  Harness again(s.home, {{"PATH", s.f.tools().string() + ":/usr/bin:/bin"}});
  again.ok("open_project", {{"path", s.folder.string()}});
  auto runs = again.ok("list_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "interrupted");
  EXPECT_EQ(again.ok("running_run"), nullptr);
}

TEST(TrainingHarness, RunNameTakenByADanglingLink) {
  TrainEnv s;
  s.label();
  // Links that point nowhere at every name the next seconds could take.
  fs::create_directories(s.folder / "runs");
  std::vector<std::string> links;
  for (int i = 0; i < 6; ++i) {
    std::time_t t = std::time(nullptr) + i;
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    // An existence check that follows links would report such a name as free, though something
    // already has it.
    fs::create_symlink(s.f.dir() / "nowhere", s.folder / "runs" / buf);
    links.push_back(buf);
  }
  auto r = s.start(kBasic);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  auto run = s.wait_end(r["ok"])["run"];
  EXPECT_EQ(run["status"], "done");
  EXPECT_TRUE(run["name"].get<std::string>().ends_with("_1")) << run["name"];
  EXPECT_FALSE(fs::exists(s.f.dir() / "nowhere")) << "nothing was made through a link";
  // The links must still be there as links: the start went round them and replaced none.
  for (auto& l : links) EXPECT_TRUE(fs::is_symlink(s.folder / "runs" / l));
}

TEST(TrainingStart, AStartThatOutlivesTheExitHandlingEndsItsWorker) {
  TrainEnv s;
  s.label();
  s.harness->close();
  auto project = images::load_project(s.folder).value();
  s.f.install_python();
  s.f.scenario({{"train", {{{"job_opts", {{"epochs", 5000}, {"delay", 0.05}}}}, {{"default", true}}}}});
  auto jobs = std::make_shared<training::Jobs>();
  // The exit handling has run while the start was still on its way.
  training::kill_training(*jobs);
  auto r = training::start_training_job(project, s.f.rt, jobs, training::read_train_config(kBasic).value(), {});
  ASSERT_FALSE(r);
  // The caller gets an error, not a run id, although the worker may already have been started by
  // then.
  EXPECT_TRUE(r.error().cause.starts_with("启动训练异常：")) << r.error().cause;
  // The start reaps what it killed; a worker quick enough to note itself has ended.
  for (auto& rec : s.f.records()) EXPECT_TRUE(ended(rec["pid"].get<int>()));
  {
    std::lock_guard lock(jobs->mu);
    // The failed start must leave no running entry behind.
    EXPECT_FALSE(jobs->running);
  }
  std::lock_guard lock(project->mu);
  EXPECT_EQ(project->db.query_value<std::string>("SELECT status FROM runs").value(), "failed");
  auto dir = project->db.query_value<std::string>("SELECT dir FROM runs").value();
  // The folder keeps the same text the caller got, so the reason can still be read later.
  EXPECT_EQ(read_file(s.folder / "runs" / dir / "error.txt").value(), r.error().cause);
}

}  // namespace training_harness_test
