/*
 * Registers the commands that check the open project: a health check, loading a report, adding
 * ignore keys, and a quality scan. Each body first takes the project from the application state
 * and returns the error when that fails, so nothing else runs without one. The two scanning
 * commands run inside with_failure_text, which pairs the work with a failure text of their own. A
 * fresh report and a loaded one pass through the same JSON encoder, so the caller reads one shape.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "health/check.hpp"
#include "health/storage.hpp"
#include "i18n/translate.hpp"
#include "lib/progress.hpp"
#include "quality/quality.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "training/health_predict.hpp"
#include "training/jobs.hpp"
#include "training/runs.hpp"

namespace tagloom::commands {

namespace {
struct RunArgs {
  std::optional<int64_t> run_id;
};
struct IgnoreArgs {
  std::vector<std::string> keys;
};
struct QualityArgs {
  bool only_todo = false;
};


Result<json> health_task(Ctx& ctx, state::Project& project, std::optional<int64_t> run_id) {
  lib::ProgressEmitter progress(ctx.app(), "health-progress");
  std::optional<health::RunRef> run;
  // An id that names no run ends the task here, before any checking starts. The name is looked up
  // now because RunRef carries both id and name.
  if (run_id) run = health::RunRef{*run_id, TRY(training::find_run(project, *run_id)).name};
  auto rt = ctx.shared_state<runtime::Runtime>();
  auto predictor = ctx.shared_state<training::Predictor>();
  // Stays empty when no run id was given; run_health_check then gets neither a run nor a way to
  // predict.
  health::PredictionSource source;
  if (run) {
    // Holds the project, rt, predictor and progress by reference, so it must not outlive this
    // call. The null test sits inside, so missing state is reported only once predictions are
    // asked for.
    source = [&, id = *run_id](const std::vector<int64_t>& ids) -> Result<health::Predictions> {
      if (!rt || !predictor) return fail(AppError::framework("the predictor state is not available"));
      return training::predict_for_health_check(project, *rt, *predictor, id, ids, progress);
    };
  }
  auto report = TRY(health::run_health_check(project, run, source, [&](uint64_t done, uint64_t total) {
    progress(done, total);
  }));
  return health::health_report_to_json(report);
}
}  // namespace

void register_health_commands(CommandTable& t) {
  t.add<RunArgs>(
      "health_run", [](const ArgReader& a) { return RunArgs{a.opt<int64_t>("runId")}; },
      [](Ctx& ctx, RunArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return with_failure_text("体检任务异常：{e}", [&] { return health_task(ctx, *project, a.run_id); });
      });
  t.add0("health_load", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    auto report = TRY(health::load_health_report(*project));
    // Having no report is a normal answer, sent as null and not as an error.
    if (!report) return json(nullptr);
    return health::health_report_to_json(*report);
  });
  t.add<IgnoreArgs>(
      "health_ignore", [](const ArgReader& a) { return IgnoreArgs{a.req<std::vector<std::string>>("keys")}; },
      [](Ctx& ctx, IgnoreArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        TRY(health::add_health_ignore(project->folder, a.keys));
        return json(nullptr);
      });
  t.add<QualityArgs>(
      "quality_scan", [](const ArgReader& a) { return QualityArgs{a.req<bool>("onlyTodo")}; },
      [](Ctx& ctx, QualityArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return with_failure_text("质量筛查异常：{e}", [&]() -> Result<json> {
          return quality::quality_result_to_json(TRY(quality::run_quality_scan(*project, ctx.app(), a.only_todo)));
        });
      });
}

}  // namespace tagloom::commands
