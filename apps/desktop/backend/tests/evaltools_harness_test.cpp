/*
 * Drives evaluation, false-positive tests, ONNX models and augmentation previews through the app's
 * commands, and looks at the replies, events, database rows and files that result. EvalEnv puts a
 * fake interpreter in place, starts a Harness on that home and, unless told otherwise, creates a
 * project. A test then adds pictures, labels and run rows, may script the worker with a scenario,
 * and sends the command. The worker's records show the arguments, job text and stdin it was
 * started with, so both sides of the exchange can be checked. Run rows are inserted directly in
 * many tests, which saves a training.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "fake_runtime.hpp"
#include "proc_state.hpp"
#include "harness_client.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"
#include "video_fixtures.hpp"

namespace evaltools_harness_test {

using namespace tagloom;
using testkit::Harness;
using testkit::write_text;
namespace fs = std::filesystem;

namespace {

const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";

// A project in a harness that finds the fake worker, with a few pictures and helpers to add
// runs, labels and annotations directly.
struct EvalEnv {
  // The order of these members matters: home and local are built from f, and since members are
  // destroyed in reverse, the harness goes before the fake runtime it works with.
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  fs::path local = home / ".local/share/com.dovecrest.tagloom";
  std::unique_ptr<Harness> harness;
  fs::path folder;

  // The interpreter is installed in the app's data folder before the harness starts, and the fake
  // tools come first in PATH. With project false the constructor stops early and folder stays
  // empty, so the helpers that use folder or the database must not be called then.
  explicit EvalEnv(const std::string& task = "detect", bool project = true) {
    f.install_python(local / "env/bin/python");
    f.scenario(json::object());
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{
                                                  {"PATH", f.tools().string() + ":/usr/bin:/bin"}});
    if (!project) return;
    folder = h().ok("create_project", {{"parent", f.dir().string()}, {"name", "p"}, {"task", task}})["path"]
                 .get<std::string>();
  }
  Harness& h() { return *harness; }
  // Opens a new connection on each call. SQLite keeps the last inserted row id per connection,
  // which is why add_run holds on to one for both the insert and the id.
  support::Db db() { return support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value(); }

  // The three fixture pictures, referenced from outside the project.
  std::vector<int64_t> import_pictures(bool copy = false) {
    fs::create_directories(f.dir() / "pictures");
    json paths = json::array();
    for (auto n : {"red.png", "green.png", "blue.png"}) {
      // Lets a test call this more than once: copy_file fails when the target already exists.
      if (!fs::exists(f.dir() / "pictures" / n)) fs::copy_file(kPictures / n, f.dir() / "pictures" / n);
      paths.push_back((f.dir() / "pictures" / n).string());
    }
    h().ok("import_images", {{"paths", paths}, {"copy", copy}});
    // These are the ids of all pictures in the project, not just of those imported by this call.
    return image_ids();
  }
  std::vector<int64_t> image_ids() {
    std::vector<int64_t> ids;
    auto d = db();
    auto q = d.prepare("SELECT id FROM images ORDER BY id").value();
    while (q.step().value()) ids.push_back(q.col<int64_t>(0));
    return ids;
  }
  // A label "cat" and one box (a tag in classify projects) on every picture.
  void label_all(const std::string& type = "bbox") {
    // The label has to exist first, because the annotations refer to it by id. A tag has no shape,
    // so its data is an empty array.
    int64_t cat = h().ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}})["id"];
    json data = type == "bbox" ? json{2, 2, 8, 8} : json::array();
    for (auto id : image_ids())
      h().ok("save_annotations",
             {{"imageId", id}, {"annotations", {{{"type", type}, {"labelId", cat}, {"data", data}}}}});
  }
  // A run row with a folder; `weights` names the model file made in it ("" for none).
  int64_t add_run(const std::string& dir, const std::string& engine, std::optional<double> best,
                  const std::string& weights, const std::string& config = "{}") {
    // Without a weights name nothing is written here, so the row stands alone. The row's task is
    // 'detect' whatever the project's task is.
    if (!weights.empty()) write_text(folder / "runs" / dir / weights, "weights");
    auto d = db();
    EXPECT_TRUE(d.execute("INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
                          "VALUES (?1, ?2, 'detect', 'done', ?3, ?4, 1)",
                          dir, engine, config, best));
    return d.last_insert_rowid();
  }
  std::optional<double> best_metric(int64_t id) {
    return db().query_value<std::optional<double>>("SELECT best_metric FROM runs WHERE id = ?1", id).value();
  }
  std::string config_json(int64_t id) {
    return db().query_value<std::string>("SELECT config_json FROM runs WHERE id = ?1", id).value();
  }
  // Returns what has arrived so far and does not wait. With a job still running, a test calls
  // wait_event first.
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (auto& e : h().events())
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  std::vector<json> records(const std::string& job) {
    std::vector<json> out;
    // The first argument names the job. A start without arguments is passed over before it is
    // indexed.
    for (auto& r : f.records())
      if (!r["argv"].empty() && r["argv"][0] == job) out.push_back(r);
    return out;
  }
};

// Gone, or dead and waiting for its new parent to reap it.

std::string file_text(const fs::path& p) { return read_file(p).value_or("<missing>"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Evaluation

TEST(EvalHarness, EvaluatesATrainedRunOnAFreshExportAndLeavesItsMetric) {
  EvalEnv e;
  e.import_pictures();
  e.label_all();
  auto run = e.add_run("r1", "torchvision", 0.5, "best.pt");
  auto r1 = e.folder / "runs" / "r1";
  // Must not survive into the new export; the list of files in the log is searched for this name
  // below.
  write_text(r1 / "eval_dataset" / "leftover.txt", "from an interrupted evaluation");

  EXPECT_EQ(e.h().ok("evaluate_run", {{"runId", run}}), json(0.731));

  // The configuration stays in the run's folder while the exported dataset is removed. The
  // comparison is of the whole text, so it also fixes the order of the members and the indent.
  EXPECT_EQ(file_text(r1 / "eval_config.json"),
            "{\n  \"classes\": [\n    \"cat\"\n  ],\n  \"dataset\": \"" + (r1 / "eval_dataset").string() +
                "\",\n  \"out\": \"" + r1.string() + "\",\n  \"weights\": \"" + (r1 / "best.pt").string() + "\"\n}");
  EXPECT_FALSE(fs::exists(r1 / "eval_dataset"));
  // A trained run keeps its stored 0.5 although the evaluation returned 0.731; the run's detail
  // marks the evaluation as a repeated one instead. An external run behaves differently, as a
  // later test shows.
  EXPECT_EQ(e.best_metric(run), 0.5);
  auto detail = e.h().ok("run_detail", {{"id", run}});
  EXPECT_EQ(detail["eval"]["reevaluated"], true);

  auto log = e.events("eval-log");
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "导出当前数据…");
  std::string files = log[1].get<std::string>();
  EXPECT_TRUE(files.starts_with("files: ")) << files;
  EXPECT_NE(files.find("annotations/instances_"), std::string::npos) << files;
  EXPECT_EQ(files.find("leftover"), std::string::npos) << files;
  EXPECT_EQ(log[2], "评估中 1/3");
  EXPECT_EQ(log.back(), "wrote eval.json");
  // The export gave every labelled picture a split.
  EXPECT_EQ(e.db().query_value<int64_t>("SELECT COUNT(*) FROM images WHERE split = 'unset'").value(), 0);
}

TEST(EvalHarness, ClassifyProjectsAreExportedAsClassFolders) {
  EvalEnv e("classify");
  e.import_pictures();
  e.label_all("tag");
  // The row says 'detect', as add_run writes it, yet the export below uses class folders: the
  // project's task decides the layout.
  auto run = e.add_run("r1", "torchvision", std::nullopt, "best.pt");
  EXPECT_EQ(e.h().ok("evaluate_run", {{"runId", run}}), json(0.731));
  auto log = e.events("eval-log");
  ASSERT_GE(log.size(), 2u);
  std::string files = log[1].get<std::string>();
  // The export assigns the splits, so the pictures may be in either folder and one match is
  // enough. The opening quote in the pattern ties the match to the start of a listed path.
  bool class_folder = files.find("\"train/cat/") != std::string::npos || files.find("\"val/cat/") != std::string::npos;
  EXPECT_TRUE(class_folder) << files;
  EXPECT_EQ(files.find("instances_"), std::string::npos) << files;
}

TEST(EvalHarness, AnExternalRunStoresTheWorkersMetric) {
  EvalEnv e;
  e.import_pictures();
  e.label_all();
  auto run = e.add_run("ext", "external", 0.1, "model.onnx");
  // The options change the figure that the default job then reports. 0.42 differs from the default
  // 0.731, so it can be told apart in the reply and in the row.
  e.f.scenario({{"evaluate", {{{"job_opts", {{"map50", 0.42}}}}, {{"default", true}}}}});
  EXPECT_EQ(e.h().ok("evaluate_run", {{"runId", run}}), json(0.42));
  // For an external run the worker's figure replaces the stored 0.1.
  EXPECT_EQ(e.best_metric(run), 0.42);
  auto job = json::parse(e.records("evaluate").at(0)["job_text"].get<std::string>());
  EXPECT_EQ(job["weights"], (e.folder / "runs/ext/model.onnx").string());
}

TEST(EvalHarness, FailuresLeaveTheStoredMetric) {
  struct Case {
    const char* name;
    json scenario;  // for the job "evaluate"; null: the default job
    int labelled;  // 0: no class, 1: a class but no annotation, 2: every picture labelled
    const char* weights;
    std::string error;
    bool dataset_removed;  // after a worker failure eval_dataset is gone
  };
  // The first three are refused for what the run or project lacks, the others fail in the worker.
  // An error message is enough to fail even with exit code 0, and a bad exit code reports the
  // stderr lines. A metric must be a number, so the text "0.9" does not count. The last done
  // message decides: 0.8 followed by a done without a metric is no result.
  std::vector<Case> cases = {
      {"no weights", nullptr, 2, "", "这次训练没有产出模型", false},
      {"no class", nullptr, 0, "model.onnx", "还没有类别，先在标注页添加类别并标注", false},
      {"nothing labelled", nullptr, 1, "model.onnx", "没有已标注的图片", false},
      {"worker error", json::array({{{"json", {{"type", "error"}, {"msg", "显存不足"}}}}, {{"exit", 0}}}), 2,
       "model.onnx", "显存不足", true},
      {"exit 1", json::array({{{"err", "Traceback"}}, {{"err", "ValueError: bad"}}, {{"exit", 1}}}), 2, "model.onnx",
       "worker 异常退出：Traceback\nValueError: bad", true},
      {"no done", json::array({{{"job_opts", {{"no_done", true}}}}, {{"default", true}}}), 2, "model.onnx",
       "评估没有返回结果", true},
      {"done without a number", json::array({{{"job_opts", {{"map50", "0.9"}}}}, {{"default", true}}}), 2,
       "model.onnx", "评估没有返回结果", true},
      {"done with null", json::array({{{"json", {{"type", "done"}, {"map50", 0.8}}}}, {{"json", {{"type", "done"}}}}}),
       2, "model.onnx", "评估没有返回结果", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own project, since an export leaves splits behind that would otherwise
    // carry over to the next case.
    EvalEnv e;
    e.import_pictures();
    if (c.labelled == 2) e.label_all();
    if (c.labelled == 1) e.h().ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}});
    // 0.25 is the value that has to come through the failure unchanged.
    auto run = e.add_run("ext", "external", 0.25, c.weights);
    if (!c.scenario.is_null()) e.f.scenario({{"evaluate", c.scenario}});
    EXPECT_EQ(e.h().error("evaluate_run", {{"runId", run}}), c.error);
    EXPECT_EQ(e.best_metric(run), 0.25);
    if (c.dataset_removed) {
      EXPECT_FALSE(fs::exists(e.folder / "runs/ext/eval_dataset"));
      // The export ran before the worker failed: the splits it gave stay.
      EXPECT_EQ(e.db().query_value<int64_t>("SELECT COUNT(*) FROM images WHERE split = 'unset'").value(), 0);
    }
  }
  EvalEnv e;
  EXPECT_EQ(e.h().error("evaluate_run", {{"runId", 999}}), "训练记录不存在");
  // A row whose dir is not one plain name has no folder: nothing outside runs is touched.
  write_text(e.folder / "elsewhere/eval_dataset/keep.txt", "keep");
  write_text(e.folder / "elsewhere/best.pt", "w");
  // Joined to the runs folder, this name would lead to elsewhere, where a best.pt lies ready. The
  // reply still says that there is no model, so the name was not followed.
  auto odd = e.add_run("../elsewhere", "torchvision", 0.3, "");
  EXPECT_EQ(e.h().error("evaluate_run", {{"runId", odd}}), "这次训练没有产出模型");
  EXPECT_TRUE(fs::exists(e.folder / "elsewhere/eval_dataset/keep.txt"));
  EvalEnv none("detect", false);
  EXPECT_EQ(none.h().error("evaluate_run", {{"runId", 1}}), "还没有打开项目");
}

// ---------------------------------------------------------------------------------------------
// False-positive test

TEST(FpTestHarness, RefusesBeforeTheRunIsLookedUpAndMakesNoFolderForAnUnknownRun) {
  EvalEnv e;
  auto video = testkit::make_clip(e.f.dir() / "clip.mp4", 1.0);
  fs::create_directories(e.f.dir() / "a-folder");
  // Run 999 does not exist, so each case shows what is checked first: a blank source, then a file
  // that is absent or is a folder, and the run last. The unknown run is reported once the source
  // has passed.
  struct Case {
    std::string source;
    int64_t run;
    std::string error;
  } cases[] = {
      {"   ", 999, "请选择视频文件或填写视频流地址"},
      {"", 999, "请选择视频文件或填写视频流地址"},
      {(e.f.dir() / "missing.mp4").string(), 999, "视频文件不存在"},
      {(e.f.dir() / "a-folder").string(), 999, "视频文件不存在"},
      {video.string(), 999, "训练记录不存在"},
      {"no-such-dir/rtsp://cam", 999, "训练记录不存在"},  // "://" anywhere: a stream, not checked
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(e.h().error("fp_test", {{"config", {{"runId", c.run}, {"source", c.source}, {"conf", 0.5}}}}), c.error);
  }
  EXPECT_FALSE(fs::exists(e.folder / ".cache" / "fptest"));
  // This run exists but has no model file, so the refusal comes one step later than for run 999.
  auto bare = e.add_run("r0", "torchvision", std::nullopt, "");
  EXPECT_EQ(e.h().error("fp_test", {{"config", {{"runId", bare}, {"source", video.string()}, {"conf", 0.5}}}}),
            "这次训练没有产出模型");
  // Arguments are read before the run is looked at: the same run without a model now gives the
  // error about the absent field.
  EXPECT_EQ(e.h().error("fp_test", {{"config", {{"runId", bare}, {"source", video.string()}}}}),
            "invalid args `config` for command `fp_test`: missing field `conf`");
  EXPECT_EQ(e.h().error("fp_test", {{"config", 3}}),
            "invalid args `config` for command `fp_test`: invalid type: integer `3`, expected struct FpConfig");
  // Checked again after the refusals for an existing run: they too leave no working folder, and no
  // worker was started for them.
  EXPECT_FALSE(fs::exists(e.folder / ".cache" / "fptest"));
  EXPECT_TRUE(e.records("fptest").empty());
}

TEST(FpTestHarness, AVideoFileRunsToItsEndAndItsAlarmFramesImportAsNegatives) {
  EvalEnv e;
  e.import_pictures();
  auto run = e.add_run("r1", "torchvision", std::nullopt, "best.pt");
  auto video = testkit::make_clip(e.f.dir() / "clips" / "quiet.mp4", 1.0);
  EXPECT_TRUE(e.h().ok("stop_fp_test").is_null());  // nothing runs: nothing happens

  // The spaces and the tab around the path are trimmed; the job text and the stored name below
  // hold the bare path and file name.
  auto reply = e.h().ok("fp_test", {{"config", {{"runId", run}, {"source", "  " + video.string() + "\t"}, {"conf", 0.25}}}});
  EXPECT_EQ(reply["type"], "done");
  EXPECT_EQ(reply["alarms"], 3);
  // The source is absent from the reply but present in the stored fptest.json, where the app adds
  // it.
  EXPECT_FALSE(reply.contains("source"));
  fs::path dir = reply["dir"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), e.folder / ".cache" / "fptest");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  auto rec = e.records("fptest").at(0);
  // The job file can be read by its owner alone and is gone after the run. It holds the source in
  // full, which for a stream can include a password.
  EXPECT_EQ(rec["job_file_mode"], 0600);
  // Stdin is a pipe here, unlike the null stdin of an ONNX inspection, because the stop line is
  // sent to the worker through it.
  EXPECT_EQ(rec["stdin_is_fifo"], true);
  // The request gave just a run, a source and conf. The other figures are the defaults: one
  // consecutive frame, a cooldown of 10.0, 2.0 frames per second and 0.0 for max_seconds.
  EXPECT_EQ(rec["job_text"], R"({"conf":0.25,"consecutive":1,"cooldown":10.0,"fps":2.0,"max_seconds":0.0,"out":")" +
                                 dir.string() + R"(","source":")" + video.string() + R"(","weights":")" +
                                 (e.folder / "runs/r1/best.pt").string() + R"("})");

  auto stored = json::parse(file_text(e.folder / "runs/r1/fptest.json"));
  // Of a file's path just the name is kept.
  EXPECT_EQ(stored["source"], "quiet.mp4");
  EXPECT_EQ(stored["conf"], 0.25);
  EXPECT_EQ(stored["dir"], dir.string());
  EXPECT_EQ(stored["alarms"], 3);
  // The time is in seconds since the epoch; a minute of leeway covers a slow run.
  EXPECT_NEAR(stored["at"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  // Members come out in the order they have in the file, so this checks that they were written
  // sorted.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  std::vector<std::string> alarm_paths;
  std::set<std::string> types;
  for (auto& ev : e.events("fptest")) {
    types.insert(ev["type"].get<std::string>());
    if (ev["type"] == "alarm") {
      alarm_paths.push_back(ev["path"]);
      EXPECT_FALSE(ev["preview"].get<std::string>().empty());
    }
  }
  // The done message is not passed on as an event; it reaches the caller as the command's reply.
  EXPECT_EQ(types, (std::set<std::string>{"alarm", "progress"}));
  ASSERT_EQ(alarm_paths.size(), 3u);

  // The frames go in as reviewed negatives, once each; a file already there as a labelled image
  // stays labelled, a folder and a missing file are left out.
  e.label_all();
  json paths = json::array();
  for (auto& p : alarm_paths) paths.push_back(p);
  paths.push_back(alarm_paths[0]);
  paths.push_back(dir.string());
  paths.push_back((dir / "missing.jpg").string());
  paths.push_back((e.f.dir() / "pictures/red.png").string());
  // Seven paths go in and three count: the repeated frame, the folder, the absent file and the
  // labelled red.png add nothing.
  EXPECT_EQ(e.h().ok("import_negatives", {{"paths", paths}}), 3);
  EXPECT_EQ(e.db().query_value<int64_t>("SELECT COUNT(*) FROM images WHERE status = 'reviewed'").value(), 3);
  EXPECT_EQ(e.db().query_value<int64_t>("SELECT COUNT(*) FROM images WHERE status = 'labeled'").value(), 3);
  // Repeating the call changes nothing, as the frames are reviewed already. That is a reply of 0
  // and not an error, since the list still holds existing files.
  EXPECT_EQ(e.h().ok("import_negatives", {{"paths", paths}}), 0);
}

TEST(FpTestHarness, NegativesTurnAnExistingTodoImageAndRefuseWhenNothingExists) {
  EvalEnv e;
  e.import_pictures();
  // An empty list is an error, and so is one with nothing but a folder and an absent file. This
  // differs from existing pictures that are merely in the project already, which give 0.
  EXPECT_EQ(e.h().error("import_negatives", {{"paths", json::array()}}), "没有可加入的图片");
  EXPECT_EQ(e.h().error("import_negatives", {{"paths", {e.f.dir().string(), (e.f.dir() / "none.jpg").string()}}}),
            "没有可加入的图片");
  write_text(e.f.dir() / "not-an-image.jpg", "text");
  // The same content as a "todo" picture of the project: that picture turns reviewed.
  fs::copy_file(kPictures / "red.png", e.f.dir() / "red-again.png");
  // The picture is recognised by its content, as its name and folder differ from the imported one.
  // The text file exists but is no image; it is left out without failing the call.
  EXPECT_EQ(e.h().ok("import_negatives",
                     {{"paths", {(e.f.dir() / "red-again.png").string(), (e.f.dir() / "not-an-image.jpg").string()}}}),
            1);
  // Still three rows: the existing picture changed its status and no second one was added.
  EXPECT_EQ(e.db().query_value<int64_t>("SELECT COUNT(*) FROM images").value(), 3);
  EXPECT_EQ(e.db().query_value<std::string>("SELECT status FROM images WHERE path LIKE '%/red.png'").value(), "reviewed");
  EXPECT_EQ(e.db().query_value<int64_t>("SELECT COUNT(*) FROM images WHERE status = 'todo'").value(), 2);
}

TEST(FpTestHarness, AStreamStopsOnRequestAndStoresOnlyTheMaskedAddress) {
  EvalEnv e;
  auto run = e.add_run("r1", "torchvision", std::nullopt, "best.pt");
  // The password itself contains an @, so the masking has to reach the last @ before the host.
  // Stopping at the first would leave "ss" in the stored address.
  const std::string url = "rtsp://admin:p@ss@127.0.0.1:9/live?ch=1";
  e.h().start("fp", "fp_test",
              {{"config", {{"runId", run}, {"source", url}, {"conf", 0.5}, {"maxSeconds", 600}, {"fps", 5}}}});
  // The worker has to be running before the next two commands, or there would be nothing to refuse
  // the second test for and nothing to stop.
  ASSERT_TRUE(e.h().wait_event("fptest", 2));
  // One test at a time: a second one is refused while the first runs.
  EXPECT_EQ(e.h().error("fp_test", {{"config", {{"runId", run}, {"source", url}, {"conf", 0.5}}}}),
            "已经有误报测试在进行");
  EXPECT_TRUE(e.h().ok("stop_fp_test").is_null());
  // The stop command answers with null; the outcome arrives as the reply to the test that was
  // started as "fp". A stopped test ends with a normal done reply, not with an error.
  auto reply = e.h().reply("fp");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("ok")) << dump_json(*reply);
  EXPECT_EQ((*reply)["ok"]["stopped"], true);
  EXPECT_EQ((*reply)["ok"]["type"], "done");

  std::string stored = file_text(e.folder / "runs/r1/fptest.json");
  EXPECT_EQ(json::parse(stored)["source"], "rtsp://***@127.0.0.1:9/live?ch=1");
  EXPECT_EQ(stored.find("p@ss"), std::string::npos);
  EXPECT_EQ(stored.find("admin"), std::string::npos);
  auto rec = e.records("fptest");
  ASSERT_EQ(rec.size(), 1u);  // the refused one never started
  // The masking applies to what is stored. The worker is given the full address, password
  // included.
  EXPECT_NE(rec[0]["job_text"].get<std::string>().find(url), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path((*reply)["ok"]["dir"].get<std::string>()) / "config.json"));
  // The stop line reached the worker as it was written.
  bool saw_stop = false;
  // The fake worker sends each line it reads from stdin back as a message, which makes the stop
  // line visible here.
  for (auto& ev : e.events("fptest")) saw_stop = saw_stop || ev.value("msg", "") == R"(stdin: {"cmd":"stop"})";
  EXPECT_TRUE(saw_stop);
  // And the slot is free again.
  EXPECT_TRUE(e.h().ok("stop_fp_test").is_null());
}

TEST(FpTestHarness, WhatTheWorkerEndsWith) {
  struct Case {
    const char* name;
    json opts;
    std::string error;  // empty: a reply
  };
  std::vector<Case> cases = {
      {"two done", {{"two_done", true}}, ""},
      {"no done", {{"no_done", true}}, "误报测试没有返回结果"},
      {"a dir and conf of its own", {{"extra_done", {{"dir", "/elsewhere"}, {"conf", 0.9}, {"source", "w"}}}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvalEnv e;
    auto run = e.add_run("r1", "torchvision", std::nullopt, "best.pt");
    auto video = testkit::make_clip(e.f.dir() / "v.mp4", 1.0);
    e.f.scenario({{"fptest", {{{"job_opts", c.opts}}, {{"default", true}}}}});
    auto r = e.h().call("fp_test", {{"config", {{"runId", run}, {"source", video.string()}, {"conf", 0.3}}}});
    // Holds in each case, including the one with two done messages: a done is never forwarded as
    // an event.
    for (auto& ev : e.events("fptest")) EXPECT_NE(ev["type"], "done");
    auto work = e.folder / ".cache" / "fptest";
    ASSERT_TRUE(fs::is_directory(work));
    // The job file is removed whether the test gave a result or failed, while the working folder
    // stays.
    for (auto& d : fs::directory_iterator(work)) EXPECT_FALSE(fs::exists(d.path() / "config.json"));
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
      // A failed test writes no result file for the run.
      EXPECT_FALSE(fs::exists(e.folder / "runs/r1/fptest.json"));
      continue;
    }
    ASSERT_TRUE(r.contains("ok")) << dump_json(r);
    auto stored = json::parse(file_text(e.folder / "runs/r1/fptest.json"));
    EXPECT_FALSE(r["ok"].contains("first"));
    EXPECT_EQ(r["ok"]["alarms"], 3);
    EXPECT_EQ(fs::path(r["ok"]["dir"].get<std::string>()).parent_path(), work);
    EXPECT_EQ(stored["dir"], r["ok"]["dir"]);
    EXPECT_EQ(stored["source"], "v.mp4");
    EXPECT_EQ(stored["conf"], 0.3);
    // The worker's own conf and source go through into the reply, but its dir does not: the folder
    // made by the app replaces "/elsewhere". The stored file keeps what was asked for, 0.3 and
    // v.mp4, as checked above.
    if (c.opts.contains("extra_done")) {
      EXPECT_EQ(r["ok"]["conf"], 0.9);
      EXPECT_EQ(r["ok"]["source"], "w");
    }
  }
}

TEST(FpTestHarness, ClosingTheAppDeliversTheStopLine) {
  EvalEnv e;
  auto run = e.add_run("r1", "torchvision", std::nullopt, "best.pt");
  e.h().start("fp", "fp_test",
              {{"config", {{"runId", run}, {"source", "rtsp://u:pw@127.0.0.1:9/s"}, {"conf", 0.5}, {"maxSeconds", 600}}}});
  ASSERT_TRUE(e.h().wait_event("fptest", 1));
  // Closing waits for the worker to react: by the time the app has ended with code 0, the running
  // test has been answered as stopped and its result has been stored.
  EXPECT_EQ(e.h().close(), 0);
  bool saw_stop = false;
  for (auto& ev : e.events("fptest")) saw_stop = saw_stop || ev.value("msg", "") == R"(stdin: {"cmd":"stop"})";
  EXPECT_TRUE(saw_stop);
  ASSERT_EQ(e.h().replies().size(), 1u);
  EXPECT_EQ(e.h().replies()[0]["ok"]["stopped"], true);
  EXPECT_TRUE(fs::exists(e.folder / "runs/r1/fptest.json"));
}

TEST(FpTestHarness, AWorkerThatIgnoresTheStopLineIsKilledWithItsGroupAtExit) {
  EvalEnv e;
  auto run = e.add_run("r1", "torchvision", std::nullopt, "best.pt");
  auto grandchild = e.f.dir() / "grandchild.pid";
  // The helper process is started before the default job begins. Its pid file is therefore written
  // by the time the first event of that job is seen, and can be read below.
  e.f.scenario({{"fptest",
                 {{{"job_opts", {{"ignore_stop", true}}}}, {{"grandchild", grandchild.string()}}, {{"default", true}}}}});
  e.h().start("fp", "fp_test",
              {{"config", {{"runId", run}, {"source", "rtsp://127.0.0.1:9/s"}, {"conf", 0.5}, {"maxSeconds", 100000}}}});
  ASSERT_TRUE(e.h().wait_event("fptest", 1));
  pid_t worker = e.records("fptest").at(0)["pid"].get<pid_t>();
  // If the file were absent, the text "<missing>" would make stoi throw, which ends the test
  // instead of giving a wrong pid.
  pid_t helper = std::stoi(file_text(grandchild));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(e.h().close(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));  // it had its chance
  // The helper is a child of the worker, so killing the worker alone would leave it running; both
  // must be gone. Polling allows for the moment it takes until the processes have ended.
  EXPECT_TRUE(testkit::eventually([&] { return testkit::process_ended(worker) && testkit::process_ended(helper); },
                                  std::chrono::seconds(20)));
  // The waiting caller still gets exactly one reply, here an error, because no done message came.
  ASSERT_EQ(e.h().replies().size(), 1u);
  EXPECT_TRUE(e.h().replies()[0].contains("error"));
}

// ---------------------------------------------------------------------------------------------
// ONNX models

TEST(OnnxHarness, InspectionNeedsNoProjectAndTakesTheLastOnnxMessage) {
  EvalEnv e("detect", false);
  auto model = e.f.dir() / "m.onnx";
  write_text(model, "not really onnx");
  auto reply = e.h().ok("inspect_onnx", {{"path", model.string()}});
  EXPECT_EQ(reply["type"], "onnx");
  EXPECT_EQ(reply["file"], "m.onnx");
  EXPECT_EQ(reply["outputs"][0]["shape"], json({1, 6, 8400}));
  ASSERT_EQ(e.records("onnx-info").size(), 1u);
  // The model's path is passed as an argument, in the place where other jobs get their job file.
  EXPECT_EQ(e.records("onnx-info")[0]["argv"][1], model.string());
  EXPECT_EQ(e.records("onnx-info")[0]["stdin_is_devnull"], true);

  struct Case {
    const char* name;
    json scenario;
    std::string expect;  // the reply's note, or the error text
    bool ok;
  };
  // Of two onnx messages the later one is the reply. An error counts even when a good message came
  // before it. The type is compared exactly, so "ONNX" is not recognised and the model is reported
  // as unreadable.
  std::vector<Case> cases = {
      {"two", json::array({{{"job_opts", {{"count", 2}}}}, {{"default", true}}}), "guess 2", true},
      {"none", json::array({{{"job_opts", {{"count", 0}}}}, {{"default", true}}}), "读不出模型信息", false},
      {"error after one", json::array({{{"job_opts", {{"error_after", "不是 ONNX 文件"}}}}, {{"default", true}}}),
       "不是 ONNX 文件", false},
      {"capitals", json::array({{{"json", {{"type", "ONNX"}, {"kind", "yolov8"}}}}}), "读不出模型信息", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.f.scenario({{"onnx-info", c.scenario}});
    auto r = e.h().call("inspect_onnx", {{"path", model.string()}});
    if (c.ok) {
      EXPECT_EQ(r["ok"]["note"], c.expect);
    } else {
      EXPECT_EQ(r["error"], c.expect);
    }
  }
  // The path is checked before the worker is started: after a folder and an absent file the number
  // of starts is unchanged.
  size_t started = e.records("onnx-info").size();
  EXPECT_EQ(e.h().error("inspect_onnx", {{"path", e.f.dir().string()}}), "模型文件不存在");
  EXPECT_EQ(e.h().error("inspect_onnx", {{"path", (e.f.dir() / "gone.onnx").string()}}), "模型文件不存在");
  EXPECT_EQ(e.records("onnx-info").size(), started);
}

TEST(OnnxHarness, ImportRefusesInItsOrder) {
  const json good = {{"name", "m"}, {"kind", "yolov8"}, {"classes", {"a"}}, {"imgSize", 640}};
  // Returns a copy of the valid description with the given members replaced, so a case names just
  // what is wrong in it.
  auto with = [&](json extra) {
    json m = good;
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  // The description has two more faults, no classes and an unknown kind, yet the project's task is
  // what gets reported: it is checked first.
  for (auto task : {"segment", "classify", "pose"}) {
    EvalEnv e(task);
    auto model = e.f.dir() / "m.onnx";
    write_text(model, "x");
    EXPECT_EQ(e.h().error("import_onnx", {{"path", model.string()}, {"model", with({{"classes", json::array()}, {"kind", "X"}})}}),
              "外部模型目前只支持目标检测项目");
    EXPECT_FALSE(fs::exists(e.folder / "runs") && !fs::is_empty(e.folder / "runs"));
  }
  EvalEnv e;
  auto model = e.f.dir() / "m.onnx";
  write_text(model, "x");
  // The first two cases are wrong twice and show that the class names are checked before the kind.
  // One blank name among good ones is enough to refuse. Kinds are compared exactly, so capitals or
  // a leading space are unknown kinds. A wrong number type is refused while the arguments are
  // read.
  struct Case {
    json model;
    std::string error;
  } cases[] = {
      {with({{"classes", json::array()}, {"kind", "X"}}), "请填写模型的类别名（和模型输出的顺序一致）"},
      {with({{"classes", {"a", "   "}}, {"kind", "X"}}), "请填写模型的类别名（和模型输出的顺序一致）"},
      {with({{"kind", "YOLOv8"}}), "不支持的模型格式：YOLOv8"},
      {with({{"kind", " yolov8"}}), "不支持的模型格式： yolov8"},
      {with({{"imgSize", 1.5}}), "invalid args `model` for command `import_onnx`: invalid type: floating point `1.5`, expected u32"},
      {with({{"useClasses", {-1}}}), "invalid args `model` for command `import_onnx`: invalid value: integer `-1`, expected u32"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(dump_json(c.model));
    EXPECT_EQ(e.h().error("import_onnx", {{"path", model.string()}, {"model", c.model}}), c.error);
  }
  EXPECT_TRUE(!fs::exists(e.folder / "runs") || fs::is_empty(e.folder / "runs"));
  // The description is valid, so the absent model file is noticed at the copy, after the run's
  // folder has been made.
  EXPECT_EQ(e.h().error("import_onnx", {{"path", (e.f.dir() / "gone.onnx").string()}, {"model", good}}),
            "复制模型失败：No such file or directory");
  // The folder made before the copy stays, empty and without a row.
  ASSERT_EQ(std::distance(fs::directory_iterator(e.folder / "runs"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(fs::directory_iterator(e.folder / "runs")->path()));
  EXPECT_EQ(e.h().ok("list_runs").size(), 0u);
}

TEST(OnnxHarness, AnInspectedAndImportedModelIsAnExternalFinishedRun) {
  EvalEnv e;
  e.import_pictures();
  e.label_all();
  auto model = e.f.dir() / "models" / "det.onnx";
  write_text(model, "onnx bytes");
  // The kind and image size found by the inspection go into the import, as they would when a user
  // accepts the suggestion.
  auto info = e.h().ok("inspect_onnx", {{"path", model.string()}});
  json m = {{"name", "  外部检测器 "}, {"kind", info["kind"]}, {"classes", {" person", "car "}}, {"imgSize", info["imgSize"]}};
  int64_t id = e.h().ok("import_onnx", {{"path", model.string()}, {"model", m}});

  auto runs = e.h().ok("list_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], id);
  EXPECT_EQ(runs[0]["engine"], "external");
  EXPECT_EQ(runs[0]["status"], "done");
  // An imported model has no metric until it is evaluated; the end of this test fills it in.
  EXPECT_TRUE(runs[0]["bestMap50"].is_null());
  std::string name = runs[0]["name"];
  EXPECT_TRUE(name.starts_with("外部_")) << name;
  auto dir = e.folder / "runs" / name;
  EXPECT_EQ(file_text(dir / "model.onnx"), "onnx bytes");
  // The descriptor gets the class names trimmed, and "use" is null because no selection of classes
  // was sent.
  EXPECT_EQ(file_text(dir / "model.json"), "{\n  \"classes\": [\n    \"person\",\n    \"car\"\n  ],\n  \"imgSize\": 640,\n"
                                            "  \"kind\": \"yolov8\",\n  \"source\": \"" + model.string() +
                                                "\",\n  \"use\": null\n}");
  // The stored configuration keeps the class names as they were typed, spaces included, while the
  // display name is trimmed.
  EXPECT_EQ(e.config_json(id), R"({"classes":[" person","car "],"displayName":"外部检测器","imgSize":640,"kind":"yolov8","model":"external","source":")" +
                                   model.string() + R"("})");
  EXPECT_EQ(e.db().query_value<std::string>("SELECT task FROM runs WHERE id = ?1", id).value(), "detect");

  // Evaluated, it takes the worker's metric as its best.
  EXPECT_EQ(e.h().ok("evaluate_run", {{"runId", id}}), json(0.731));
  EXPECT_EQ(e.h().ok("list_runs")[0]["bestMap50"], 0.731);
}

TEST(OnnxHarness, ImportsInOneSecondEachTakeAFolderOfTheirOwn) {
  EvalEnv e;
  auto model = e.f.dir() / "m.onnx";
  write_text(model, "x");
  json m = {{"name", "m"}, {"kind", "yolox"}, {"classes", {"a", "b"}}, {"imgSize", 0}, {"useClasses", {0, 2}}};
  // Three imports usually share one second; when a second boundary falls between them, again. On a
  // loaded machine three take about half a second, so a few tries can all straddle a boundary.
  for (int attempt = 0; attempt < 15; ++attempt) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      int64_t id = e.h().ok("import_onnx", {{"path", model.string()}, {"model", m}});
      names.push_back(e.h().ok("run_detail", {{"id", id}})["run"]["name"]);
    }
    // An earlier try in the same second already took the plain name: the first of these three
    // then carries a number, and the next two count on from it.
    std::string base = names[0];
    // The number that the first name carries, 0 for a plain one. If it ends in "_3", base loses
    // that ending and first is 3, so the next two must end in "_4" and "_5"; after a plain name
    // they end in "_1" and "_2".
    int first = 0;
    // A plain name is "外部_<date>_<time>"; a third "_" starts the number.
    if (auto u = base.rfind('_'); std::count(base.begin(), base.end(), '_') == 3) {
      first = std::stoi(base.substr(u + 1));
      base.resize(u);
    }
    // A different base means that the clock moved on to the next second between the imports, so
    // this try shows nothing about the numbering.
    if (names[1].rfind(base, 0) != 0 || names[2].rfind(base, 0) != 0) continue;
    EXPECT_EQ(names[1], base + "_" + std::to_string(first + 1));
    EXPECT_EQ(names[2], base + "_" + std::to_string(first + 2));
    auto text = file_text(e.folder / "runs" / names[2] / "model.json");
    EXPECT_NE(text.find("\"imgSize\": 0,"), std::string::npos);
    // The selected class indexes arrive in the descriptor unchanged under "use", and the size 0 is
    // written as given.
    EXPECT_NE(text.find("\"use\": [\n    0,\n    2\n  ]"), std::string::npos) << text;
    return;
  }
  FAIL() << "no three imports within one second";
}

TEST(OnnxHarness, UpdateRewritesDescriptorAndStoredConfiguration) {
  EvalEnv e;
  auto model = e.f.dir() / "m.onnx";
  write_text(model, "x");
  int64_t id = e.h().ok("import_onnx", {{"path", model.string()},
                                        {"model", {{"name", "a"}, {"kind", "yolov8"}, {"classes", {"x"}}, {"imgSize", 640}}}});
  auto dir = e.folder / "runs" / e.h().ok("run_detail", {{"id", id}})["run"]["name"].get<std::string>();

  e.h().ok("update_external", {{"runId", id}, {"model", {{"name", " b "}, {"kind", "anything"}, {"classes", json::array()}, {"imgSize", 320}}}});
  // The new size goes into model.json alone; the stored configuration keeps 640. The update takes
  // a kind and an empty class list that an import would refuse, and trims the name.
  EXPECT_EQ(e.config_json(id), R"({"classes":[],"displayName":"b","imgSize":640,"kind":"anything","model":"external","source":")" +
                                   model.string() + R"("})");
  EXPECT_NE(file_text(dir / "model.json").find("\"imgSize\": 320"), std::string::npos);
  EXPECT_NE(file_text(dir / "model.json").find("\"classes\": [],"), std::string::npos);

  // Members the update does not know are kept, and stored text that is no JSON object is replaced
  // by a new one. The source goes into model.json when it is a string; the number 5 stays in the
  // configuration but gives an empty source there. The size 32 is not added to the configuration
  // in these cases.
  struct Case {
    const char* stored;
    std::string config;   // after the update
    std::string source;   // in model.json
  } cases[] = {
      {R"({"displayName":"c","extra":1})", R"({"classes":["k"],"displayName":"n","extra":1,"kind":"detr"})", ""},
      {"not json", R"({"classes":["k"],"displayName":"n","kind":"detr"})", ""},
      {"[1,2]", R"({"classes":["k"],"displayName":"n","kind":"detr"})", ""},
      {R"({"source":5})", R"({"classes":["k"],"displayName":"n","kind":"detr","source":5})", ""},
      {R"({"source":"/m/x.onnx"})", R"({"classes":["k"],"displayName":"n","kind":"detr","source":"/m/x.onnx"})", "/m/x.onnx"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(e.db().execute("UPDATE runs SET config_json = ?2 WHERE id = ?1", id, std::string(c.stored)));
    e.h().ok("update_external", {{"runId", id}, {"model", {{"name", "n"}, {"kind", "detr"}, {"classes", {"k"}}, {"imgSize", 32}}}});
    EXPECT_EQ(e.config_json(id), c.config);
    EXPECT_NE(file_text(dir / "model.json").find("\"source\": \"" + c.source + "\""), std::string::npos);
  }

  auto trained = e.add_run("t", "torchvision", std::nullopt, "best.pt");
  json m = {{"name", "n"}, {"kind", "detr"}, {"classes", {"k"}}, {"imgSize", 32}};
  // The engine of the run is checked before anything is written, so a trained run gets no
  // descriptor.
  EXPECT_EQ(e.h().error("update_external", {{"runId", trained}, {"model", m}}), "只有导入的外部模型可以改类别");
  EXPECT_FALSE(fs::exists(e.folder / "runs/t/model.json"));
  EXPECT_EQ(e.h().error("update_external", {{"runId", 999}, {"model", m}}), "训练记录不存在");
}

// ---------------------------------------------------------------------------------------------
// Augmentation preview

TEST(AugPreviewHarness, SendsUpToFourLabelledImagesWithTheirRegions) {
  EvalEnv e;
  auto ids = e.import_pictures();
  const json aug = {{"hflip", true}, {"brightness", 0.2}};
  // The pictures are imported but none is labelled yet. The refusal comes before the job file is
  // written and before a worker starts.
  EXPECT_EQ(e.h().error("aug_preview", {{"aug", aug}, {"imgSize", 640}}), "还没有已标注的图片，没法预览");
  EXPECT_FALSE(fs::exists(e.folder / ".cache/augpreview.json"));
  EXPECT_TRUE(e.records("augpreview").empty());

  // One labelled picture with every kind of shape, some of them unreadable.
  {
    auto d = e.db();
    ASSERT_TRUE(d.execute("UPDATE images SET status = 'labeled' WHERE id = ?1", ids[0]));
    // Seven annotations, of which three give a region: the first box, the polygon and the
    // keypoints. The tag, the mask, the box with three numbers and the text that is not JSON are
    // left out without failing the preview.
    for (auto [type, data] : std::vector<std::pair<const char*, const char*>>{
             {"bbox", "[1,2,3,4]"},
             {"polygon", "[10,20,30,5,0,40]"},
             {"keypoints", R"({"box":[5,6,7,8],"kpts":[1,1,2]})"},
             {"tag", "[]"},
             {"mask", "[1,2]"},
             {"bbox", "[1,2,3]"},
             {"bbox", "oops"}})
      ASSERT_TRUE(d.execute("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                            "VALUES (?1, NULL, ?2, ?3, 0, 0)",
                            ids[0], std::string(type), std::string(data)));
  }
  auto reply = e.h().ok("aug_preview", {{"aug", aug}, {"imgSize", 640}});
  ASSERT_EQ(reply.size(), 2u);
  // "/9j/" is how the first bytes of a JPEG look in base64, so this checks the content and not
  // just the label in front of it.
  for (auto& r : reply) EXPECT_TRUE(r.get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  auto rec = e.records("augpreview").at(0);
  std::string job = rec["job_text"];
  // This job file stays after the run, unlike that of a false-positive test.
  EXPECT_EQ(job, file_text(e.folder / ".cache/augpreview.json"));
  // The polygon becomes the box around its points (10,20), (30,5) and (0,40): x runs from 0 to 30
  // and y from 5 to 40, which gives [0,5,30,35]. Keypoints use the box stored with them. The aug
  // object is passed on in the order it was sent.
  EXPECT_EQ(job, R"({"aug":{"hflip":true,"brightness":0.2},"images":[{"boxes":[[1.0,2.0,3.0,4.0],[0.0,5.0,30.0,35.0],[5.0,6.0,7.0,8.0]],"path":")" +
                     e.db().query_value<std::string>("SELECT path FROM images WHERE id = ?1", ids[0]).value() +
                     R"("}],"img_size":640,"n":2,"task":"detect"})");
}

TEST(AugPreviewHarness, FourOfTenAndStoredPathsResolved) {
  EvalEnv e;
  fs::create_directories(e.f.dir() / "many");
  json paths = json::array();
  for (int i = 0; i < 10; ++i) {
    auto p = e.f.dir() / "many" / ("f" + std::to_string(i) + ".jpg");
    write_file_atomic(p, testkit::frame_jpeg(i)).value();
    paths.push_back(p.string());
  }
  e.h().ok("import_images", {{"paths", paths}, {"copy", true}});
  // Reviewed pictures qualify as well, even without annotations; they are sent with an empty list
  // of boxes.
  ASSERT_TRUE(e.db().execute("UPDATE images SET status = 'reviewed'"));
  auto reply = e.h().ok("aug_preview", {{"aug", json::object()}, {"imgSize", 320}});
  // Four pictures are taken from the ten, with two previews each.
  EXPECT_EQ(reply.size(), 8u);
  auto job = json::parse(e.records("augpreview").at(0)["job_text"].get<std::string>());
  ASSERT_EQ(job["images"].size(), 4u);
  EXPECT_EQ(job["img_size"], 320);
  // A set, so that its size of four proves that no picture was sent twice.
  std::set<std::string> sent;
  for (auto& im : job["images"]) {
    sent.insert(im["path"].get<std::string>());
    EXPECT_EQ(im["boxes"], json::array());
  }
  EXPECT_EQ(sent.size(), 4u);

  // A copy is stored relative to the project and sent under it; a referenced file as stored.
  ASSERT_TRUE(e.db().execute("UPDATE images SET status = 'todo'"));
  e.import_pictures(false);
  // Picks one of each sort: 1 is a copy and 11 the first referenced file.
  ASSERT_TRUE(e.db().execute("UPDATE images SET status = 'labeled' WHERE id IN (1, 11)"));
  std::set<std::string> expected;
  for (int64_t id : {1, 11}) {
    auto stored = e.db().query_value<std::string>("SELECT path FROM images WHERE id = ?1", id).value();
    expected.insert(id == 1 ? (e.folder / stored).string() : stored);
    EXPECT_EQ(fs::path(stored).is_absolute(), id == 11) << stored;
  }
  e.h().ok("aug_preview", {{"aug", json::object()}, {"imgSize", 320}});
  // The second preview is the second record. The paths are compared as sets, so the order in which
  // the pictures are sent does not matter.
  job = json::parse(e.records("augpreview").at(1)["job_text"].get<std::string>());
  sent.clear();
  for (auto& im : job["images"]) sent.insert(im["path"].get<std::string>());
  EXPECT_EQ(sent, expected);
}

}  // namespace evaltools_harness_test
