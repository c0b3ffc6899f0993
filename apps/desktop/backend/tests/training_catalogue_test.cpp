/*
 * Checks how training runs are read back from a project: the list, the single record, the detail
 * view, the deploy targets a run allows and the ONNX export. The tests put rows straight into the
 * runs table and files straight into the run folders, so no real training is needed. The dir
 * column alone ties a row to its folder, and a test may leave either side broken or absent. The
 * export test adds a fake worker, whose scenario has to be set before the call it should affect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "images/project_dir.hpp"
#include "state/project.hpp"
#include "training/onnx.hpp"
#include "training/runs.hpp"

namespace training_catalogue_test {

using namespace tagloom;
using tagloom::testkit::TempDir;
using tagloom::testkit::write_text;
namespace fs = std::filesystem;

namespace {

// Failures throw here, because gtest's ASSERT macros return without a value and so can't be used
// in a constructor or in add().
struct Catalogue {
  TempDir tmp;
  std::shared_ptr<state::Project> project;
  Catalogue() {
    auto p = images::create_project_dir(tmp.path(), "p", "detect");
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
  }
  // Inserts only the row. The folder is left to the test, so a run without files is the starting
  // point. created_at is 100 unless a test passes another value.
  int64_t add(const std::string& dir, const std::string& engine = "torchvision", const std::string& config = "{}",
              std::optional<double> best = std::nullopt, int64_t created = 100) {
    auto r = project->db.execute(
        "INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) "
        "VALUES (?1, ?2, 'detect', 'done', ?3, ?4, ?5)",
        dir, engine, config, best, created);
    if (!r) throw std::runtime_error(r.error().cause);
    return project->db.last_insert_rowid();
  }
  fs::path folder(const std::string& dir) { return project->folder / "runs" / dir; }
};

std::string lines(int from, int to, const char* eol) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + eol;
  return s;
}

}  // namespace

TEST(TrainingCatalogue, RecordsAndDetailsFollowRowsAndFiles) {
  Catalogue c;
  // The defaults describe a torchvision run with a readable config and no files, so a case sets
  // only its input and the results that input changes.
  struct Case {
    std::string name;
    std::string engine = "torchvision";
    std::string config = R"({"model":"yolox_s"})";
    std::optional<double> best;
    std::map<std::string, std::string> files;  // none at all: the folder is missing
    bool weights = false, onnx = false;
    json config_value = json::parse(R"({"model":"yolox_s"})");
    json metrics = json::array();
    json eval = nullptr;
    std::vector<std::string> log_first_last;  // first and last kept line
    size_t log_lines = 0;
    json error = nullptr;
  };
  std::vector<Case> cases;
  // The reference points into the vector and may dangle after the next add(), so it must not be
  // kept beyond its own block.
  auto add = [&cases](std::string name) -> Case& {
    cases.emplace_back();
    cases.back().name = std::move(name);
    return cases.back();
  };
  {
    // A config that doesn't parse reads as null; the row stays in the list.
    auto& k = add("bad_config");
    k.config = "{broken";
    k.config_value = nullptr;
  }
  add("folder_gone").best = 0.5;
  {
    // For an external run model.onnx is the model itself, so it counts as weights as well. The
    // next case has the same file under torchvision, where it does not.
    auto& k = add("external_onnx");
    k.engine = "external";
    k.files = {{"model.onnx", "x"}};
    k.weights = k.onnx = true;
  }
  {
    auto& k = add("trained_onnx");
    k.files = {{"model.onnx", "x"}};
    k.onnx = true;
  }
  {
    // Only the last 300 lines are kept, so 1000 lines start at 1000 - 300 + 1 = 701. The expected
    // text has no "\r", so the CRLF ending must be stripped whole.
    auto& k = add("long_crlf_log");
    k.files = {{"log.txt", lines(1, 1000, "\r\n")}, {"best.pt", "w"}};
    k.weights = true;
    k.log_first_last = {"line 701", "line 1000"};
    k.log_lines = 300;
  }
  {
    auto& k = add("short_log");
    k.files = {{"log.txt", lines(1, 300, "\n") + "\nlast"}};
    k.log_first_last = {"line 3", "last"};
    k.log_lines = 300;
  }
  {
    // Of the four lines, the empty one and the cut-off one are skipped, while spaces around a
    // value do no harm. The broken eval.json reads as null.
    auto& k = add("metrics");
    k.files = {{"metrics.jsonl", "{\"epoch\":1}\n\n{\"epoch\":\n {\"epoch\":2}  \n"}, {"eval.json", "{oops"}};
    k.metrics = json::parse(R"([{"epoch":1},{"epoch":2}])");
  }
  {
    // One bad sequence empties the whole log, even the readable "ok" before it, while error.txt
    // and eval.json are still read. The error text keeps its newline.
    auto& k = add("non_utf8");
    k.files = {{"log.txt", "ok\n\xff\xfe\n"}, {"error.txt", "boom\n"}, {"eval.json", R"({"map50":0.7})"}};
    k.eval = json::parse(R"({"map50":0.7})");
    k.error = "boom\n";
  }
  // Pointers into cases are stable from here on, since nothing is added to it any more.
  std::map<int64_t, const Case*> by_id;
  for (auto& k : cases) {
    int64_t id = c.add(k.name, k.engine, k.config, k.best);
    by_id[id] = &k;
    for (auto& [f, text] : k.files) write_text(c.folder(k.name) / f, text);
  }
  // Integers in best_metric read as numbers.
  int64_t int_best = c.add("int_best");
  ASSERT_TRUE(c.project->db.execute("UPDATE runs SET best_metric = 1 WHERE id = ?1", int_best));

  auto runs = training::query_runs(*c.project).value();
  ASSERT_EQ(runs.size(), cases.size() + 1);
  // Newest first. The rows share one created_at, so the falling ids are what shows the order.
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_GT(runs[i - 1].id, runs[i].id);
  EXPECT_EQ(runs.front().best_map50, 1.0);
  for (auto& r : runs) {
    if (r.id == int_best) continue;
    const Case& k = *by_id.at(r.id);
    SCOPED_TRACE(k.name);
    auto j = training::run_record_json(r);
    std::vector<std::string> keys;
    for (auto& [key, v] : j.items()) keys.push_back(key);
    // The order of the keys is checked too; it is not alphabetical, so the record must keep the
    // order in which it was built.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "dir", "engine", "status", "config", "bestMap50",
                                              "createdAt", "hasWeights", "hasOnnx", "epochsTrained"}));
    // One epoch a line of metrics.jsonl that reads as a value; a line cut off is none.
    EXPECT_EQ(j["epochsTrained"], k.metrics.size());
    // The single lookup has to count epochs the same way as the list.
    EXPECT_EQ(training::find_run(*c.project, r.id).value().epochs_trained, static_cast<int64_t>(k.metrics.size()));
    EXPECT_EQ(j["name"], k.name);
    // The path is given even for "folder_gone", where nothing exists at it.
    EXPECT_EQ(j["dir"], c.folder(k.name).string());
    EXPECT_EQ(j["config"], k.config_value);
    EXPECT_EQ(j["bestMap50"], k.best ? json(*k.best) : json(nullptr));
    EXPECT_EQ(j["hasWeights"], k.weights);
    EXPECT_EQ(j["hasOnnx"], k.onnx);
    auto d = training::run_detail_json(training::read_run_files(*c.project, r.id).value());
    EXPECT_EQ(d["metrics"], k.metrics);
    EXPECT_EQ(d["eval"], k.eval);
    EXPECT_EQ(d["error"], k.error);
    // Stops the test on a wrong size, so front() and back() below are not called on an empty log.
    ASSERT_EQ(d["log"].size(), k.log_lines);
    if (k.log_lines) {
      EXPECT_EQ(d["log"].front(), k.log_first_last[0]);
      EXPECT_EQ(d["log"].back(), k.log_first_last[1]);
    }
  }
  EXPECT_EQ(training::find_run(*c.project, 999).error().cause, "训练记录不存在");
  EXPECT_EQ(training::read_run_files(*c.project, 999).error().cause, "训练记录不存在");
}

TEST(TrainingCatalogue, DirThatIsNoPlainNameHasNoFolder) {
  Catalogue c;
  // Files that such rows would otherwise reach.
  write_text(c.project->folder / "best.pt", "w");
  // An empty name or "." would resolve to the runs folder, and ".." to the project folder, so both
  // hold a best.pt that must not be found.
  write_text(c.project->folder / "runs" / "best.pt", "w");
  write_text(c.tmp.path() / "x" / "best.pt", "w");
  write_text(c.tmp.path() / "x" / "log.txt", "secret\n");
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end after
  // "a".
  for (const std::string& dir : std::vector<std::string>{"..", ".", "../x", "/abs", "a/b", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(dir);
    int64_t id = c.add(dir);
    auto r = training::find_run(*c.project, id).value();
    EXPECT_FALSE(r.folder);
    EXPECT_FALSE(r.has_weights);
    EXPECT_EQ(training::run_record_json(r)["dir"], "");
    auto d = training::read_run_files(*c.project, id).value();
    EXPECT_TRUE(d.log.empty());
  }
  EXPECT_TRUE(training::run_folder("/p", "20240307_091502_1"));
  // Two leading dots alone are no reason to refuse; only the exact name ".." steps up a folder.
  EXPECT_TRUE(training::run_folder("/p", "..x"));
}

TEST(TrainingCatalogue, ColumnOfTheWrongTypeFailsTheList) {
  Catalogue c;
  c.add("a");
  int64_t bad = c.add("b");
  // SQLite lets a column hold text that can't be turned into a number, so such a row can exist. It
  // fails the whole list instead of being left out.
  ASSERT_TRUE(c.project->db.execute("UPDATE runs SET best_metric = 'high' WHERE id = ?1", bad));
  auto r = training::query_runs(*c.project);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_NE(r.error().cause.find("best_metric"), std::string::npos);
}

TEST(TrainingCapability, TargetsAgainstTasks) {
  Catalogue c;
  struct Case {
    std::string engine, config;
    std::string exp, pkg;  // "" = allowed
  };
  const std::string seg = "分割模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型";
  const std::string cls = "分类模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型";
  const std::string kp = "关键点模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型";
  // The model name decides by a case-sensitive prefix: "cls_resnet50" is a classifier, "cls" and
  // "CLS_resnet50" are not. A config without a readable model name blocks nothing.
  std::vector<Case> cases = {
      {"external", R"({"model":"yolox_s"})", "导入的外部模型本身就是 ONNX，直接用原来的模型文件部署即可",
       "导入的外部模型暂不支持实时验证和推理服务包，可以用来预标注、评估和误报测试"},
      {"torchvision", R"({"model":"yolox_s"})", "", ""},
      {"torchvision", R"({"model":"maskrcnn_r50_v2"})", "", seg},
      {"torchvision", R"({"model":"cls_resnet50"})", "", cls},
      {"torchvision", R"({"model":"keypointrcnn"})", "", kp},
      {"torchvision", R"({"model":"cls"})", "", ""},
      {"torchvision", R"({"model":"CLS_resnet50"})", "", ""},
      {"torchvision", "not json", "", ""},
      {"torchvision", R"({"model":7})", "", ""},
      {"torchvision", R"(["cls_resnet50"])", "", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.engine + " " + k.config);
    // The rows share the dir "r" and no folder is made, so the answer rests on the row alone.
    int64_t id = c.add("r", k.engine, k.config);
    auto text = [&](training::DeployTarget t) {
      auto s = training::check_run_capability(*c.project, id, t);
      return s ? std::string() : s.error().cause;
    };
    EXPECT_EQ(text(training::DeployTarget::Export), k.exp);
    EXPECT_EQ(text(training::DeployTarget::ServicePackage), k.pkg);
    EXPECT_EQ(text(training::DeployTarget::LiveValidation), k.pkg);
  }
  EXPECT_EQ(training::check_run_capability(*c.project, 999, training::DeployTarget::Export).error().cause,
            "训练记录不存在");
}

TEST(TrainingExport, WorkerOutcomes) {
  Catalogue c;
  testkit::FakeRuntime f;
  f.install_python();
  int64_t id = c.add("r", "torchvision", R"({"model":"yolox_s"})");
  int64_t external = c.add("ext", "external");
  int64_t no_weights = c.add("empty");
  write_text(c.folder("r") / "best.pt", "w");
  write_text(c.folder("r") / "config.json", R"({"classes":["cat","dog"]})");
  // The external run has weights on disk, so its refusal below comes from the engine and not from
  // a missing file.
  write_text(c.folder("ext") / "best.pt", "w");
  std::vector<std::string> lines;
  std::mutex lines_mu;  // both output readers call it
  auto log = [&](const std::string& l) {
    std::lock_guard lock(lines_mu);
    lines.push_back(l);
  };

  EXPECT_EQ(training::export_run_onnx(*c.project, f.rt, external, log).error().cause,
            "导入的外部模型本身就是 ONNX，直接用原来的模型文件部署即可");
  EXPECT_EQ(training::export_run_onnx(*c.project, f.rt, no_weights, log).error().cause, "这次训练没有产出模型");
  // Both refusals came before a worker was started.
  EXPECT_TRUE(f.records().empty());

  f.scenario({{"export", {{{"job_opts", {{"mode", "nofile"}}}, {"default", true}}}}});
  // The worker says it wrote nothing, and the export fails with its own message, not with the one
  // for a failed command.
  EXPECT_EQ(training::export_run_onnx(*c.project, f.rt, id, log).error().cause, "导出失败");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "nothing written"), lines.end());

  f.scenario({{"export", {{{"job_opts", {{"mode", "fail"}}}, {"default", true}}}}});
  auto failed = training::export_run_onnx(*c.project, f.rt, id, log).error().cause;
  EXPECT_TRUE(failed.starts_with("命令失败（exit code: 1）：")) << failed;
  EXPECT_NE(failed.find("export line 9"), std::string::npos);
  EXPECT_EQ(failed.find("export line 1\n"), std::string::npos) << "only the last 8 lines";

  f.scenario({{"export", {{{"default", true}}}}});
  lines.clear();
  auto first = training::export_run_onnx(*c.project, f.rt, id, log).value();
  // Exporting again over an existing model.onnx must succeed and give the same path.
  auto second = training::export_run_onnx(*c.project, f.rt, id, log).value();
  EXPECT_EQ(first, (c.folder("r") / "model.onnx").string());
  EXPECT_EQ(second, first);
  // The class names come from the config.json in the run's folder.
  EXPECT_EQ(testkit::read_json_lines(c.folder("r") / "model.json").at(0)["classes"],
            json::array({"cat", "dog"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "opset 17"), lines.end());
  auto recs = f.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["argv"], json::array({"export", (c.folder("r") / "best.pt").string(), first}));
}

}  // namespace training_catalogue_test
