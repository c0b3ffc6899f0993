/*
 * Scores a run's model against the project's current annotations. run_evaluation exports the data
 * into the run's folder, writes the job file and starts the worker, while on_eval_message turns
 * its messages into log lines and keeps the score. The exported dataset is temporary: it is
 * removed before a new export and again after the worker, whether that succeeded or not. Only then
 * is the score checked and, for an external run, stored.
 */
#include "evaltools/evaluate.hpp"

#include "dataset_export/selection.hpp"
#include "evaltools/worker_job.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "training/predict.hpp"
#include "training/runs.hpp"

namespace tagloom::evaltools {

void on_eval_message(const json& message, const EvalLogFn& log, std::optional<double>& map50) {
  if (!message.is_object()) return;
  auto t = message.find("type");
  if (t == message.end() || !t->is_string()) return;
  const auto& type = t->get_ref<const std::string&>();
  // Values are shown as JSON text, so a missing key reads as null: a message with done = 3 and no
  // total logs 3/null.
  auto text_of = [&](const char* key) {
    auto it = message.find(key);
    return it == message.end() ? std::string("null") : dump_json(*it);
  };
  if (type == "progress") {
    std::string done = text_of("done"), total = text_of("total");
    log(i18n::tr("评估中 {done}/{total}", {{"done", done}, {"total", total}}));
  } else if (type == "log") {
    auto m = message.find("msg");
    log(m != message.end() && m->is_string() ? m->get<std::string>() : std::string());
  } else if (type == "done") {
    auto m = message.find("map50");
    if (m != message.end() && m->is_number())
      map50 = m->get<double>();
    else
      map50.reset();
  }
}

std::string eval_job_file_text(const std::vector<std::string>& classes, const std::string& dataset,
                               const std::string& out, const std::string& weights) {
  sorted_json j = sorted_json::object();
  j["classes"] = classes;
  j["dataset"] = dataset;
  j["out"] = out;
  j["weights"] = weights;
  return dump_json(j, 2);
}

Result<double> run_evaluation(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt,
                              int64_t run_id) {
  auto run = TRY(training::find_run(project, run_id));
  auto weights = TRY(training::find_run_weights(project, run_id));
  // find_run_weights found the model inside the run's folder, so the run has one.
  if (!run.folder) return fail(AppError::message(i18n::translate("这次训练没有产出模型")));
  const auto& folder = *run.folder;
  auto dataset = folder / "eval_dataset";
  std::error_code ec;
  // Files left from an earlier evaluation would otherwise mix with the new export. A folder that
  // does not exist is no error for remove_all.
  std::filesystem::remove_all(dataset, ec);

  EvalLogFn log = [&app](const std::string& line) { (void)app.emit("eval-log", json(line)); };
  log(i18n::translate("导出当前数据…"));
  dataset_export::ExportOptions options;
  // Only classification projects use the Cls format; every other task is exported as Coco.
  options.format = project.task == "classify" ? dataset_export::Format::Cls : dataset_export::Format::Coco;
  options.out_dir = path_text(dataset);
  options.copy_files = false;
  options.only_reviewed = false;
  options.ratios = {0.8, 0.2, 0.0};
  auto exported = TRY(dataset_export::export_project_dataset(project, options, {}));

  auto job_path = folder / "eval_config.json";
  TRY(write_file_atomic(job_path, eval_job_file_text(exported.classes, path_text(dataset), path_text(folder),
                                                      path_text(weights))));
  std::optional<double> map50;
  // The result is kept instead of being passed through TRY, which would return on failure before
  // the dataset is removed below.
  auto ran = run_worker_job(rt, "evaluate", path_text(job_path),
                            [&](const json& m) { on_eval_message(m, log, map50); });
  std::filesystem::remove_all(dataset, ec);
  if (!ran) return fail(ran.error());
  // A worker can succeed and still leave no score, when no "done" arrived or the last one had no
  // numeric map50. This check must stay ahead of the dereferences below.
  if (!map50) return fail(AppError::message(i18n::translate("评估没有返回结果")));
  if (run.external()) {
    // The lock is taken only for this update, after the worker has finished, so this function does
    // not hold it during the evaluation.
    auto [lock, db] = project.lock();
    TRY(db.execute("UPDATE runs SET best_metric = ?2 WHERE id = ?1", run_id, *map50));
  }
  return *map50;
}

}  // namespace tagloom::evaltools
