/*
 * Puts the page's commands for training runs, predictions and assisted labelling into the command
 * table. A command with arguments has a reader that turns the JSON into a small struct, then a
 * handler that takes what it needs from the context (open project, Jobs, Runtime, Predictor),
 * calls the training namespace and turns the answer into JSON. TRY hands an expected failure back
 * as the command's error, while handlers that use the Runtime also catch exceptions and turn them
 * into a message. Jobs is the state that start_training, running_run, stop_training and delete_run
 * share.
 */
#include <exception>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "lib/progress.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "training/jobs.hpp"
#include "training/monitor.hpp"
#include "training/onnx.hpp"
#include "training/predict.hpp"
#include "training/prelabel.hpp"
#include "training/runs.hpp"
#include "training/sam.hpp"
#include "training/start.hpp"
#include "training/text_prompt.hpp"
#include "training/uncertain.hpp"

namespace tagloom::commands {

namespace {
struct TrainStartArgs {
  training::TrainConfig config;
};
struct PredictArgs {
  int64_t run_id = 0;
  int64_t image_id = 0;
  double conf = 0;
};
struct PrelabelArgs {
  int64_t run_id = 0;
  double conf = 0;
};
struct SamArgs {
  int64_t image_id = 0;
  std::vector<training::SamPoint> points;
  // Stays empty when the request has no box; the points are a required argument, the box is not.
  std::optional<training::SamBox> bbox;
};
struct TextDetectArgs {
  int64_t image_id = 0;
  double conf = 0;
};
struct ConfArgs {
  double conf = 0;
};
struct UncertainArgs {
  int64_t run_id = 0;
  uint64_t limit = 0;
};


// Lines of the package check and the worker's "log" messages, to the editor.
training::LogSink assist_log(lib::AppHandle& app) {
  // The sink holds a pointer to the app, so the app must outlive every call of the sink. Capturing
  // the reference itself by value would copy the AppHandle instead.
  return [app = &app](const std::string& line) { lib::emit_assist_log(*app, line); };
}

// The id the running job has recorded, if any.
std::optional<int64_t> running_id(training::Jobs& jobs) {
  // The lock covers both the test and the read, and the id leaves as a copy, so the caller holds
  // no lock and the answer may be out of date by the time it is used.
  std::lock_guard lock(jobs.mu);
  // A job can be present without an id: a negative run_id counts as none, so -1 gives an empty
  // optional and 7 gives 7.
  if (!jobs.running || jobs.running->run_id < 0) return std::nullopt;
  return jobs.running->run_id;
}
}  // namespace

void register_training_commands(CommandTable& t) {
  t.add0("list_runs", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    json out = json::array();
    for (auto& r : TRY(training::query_runs(*project))) out.push_back(training::run_record_json(r));
    return out;
  });
  t.add<IdArgs>("run_detail", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    return training::run_detail_json(TRY(training::read_run_files(*project, a.id)));
  });
  t.add0("running_run", [](Ctx& ctx) -> Result<json> {
    auto id = running_id(ctx.state<training::Jobs>());
    // The page gets the bare id, or null when no job has recorded one.
    return id ? json(*id) : json(nullptr);
  });
  t.add<IdArgs>("delete_run", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    // An empty optional is unequal to every id, so with no recorded job the deletion goes on. With
    // run 7 in progress, deleting 7 is refused and deleting 6 is not.
    if (running_id(ctx.state<training::Jobs>()) == a.id)
      return fail(AppError::message(i18n::translate("训练还在进行，先停止再删除")));
    // Looked up before anything is removed, since the record supplies the folder; an id that
    // cannot be found ends the command here.
    auto run = TRY(training::find_run(*project, a.id));
    // Only a plain folder name has a folder; a link there goes as the link.
    if (run.folder) {
      std::error_code ec;
      // With an error code the call reports file system failures through ec instead of throwing.
      // The code is not looked at, so the row below is deleted even if some files stay behind.
      std::filesystem::remove_all(*run.folder, ec);
    }
    // The database lock is taken only now, so the slow folder removal does not hold it; it is
    // released when the handler returns.
    auto [lock, db] = project->lock();
    TRY(db.execute("DELETE FROM runs WHERE id = ?1", a.id));
    return json(nullptr);
  });
  t.add<TrainStartArgs>(
      "start_training", [](const ArgReader& a) { return TrainStartArgs{a.req<training::TrainConfig>("config")}; },
      [](Ctx& ctx, TrainStartArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        auto jobs = ctx.shared_state<training::Jobs>();
        lib::AppHandle* app = &ctx.app();
        // The callback gets its own copy of the folder text, so events that arrive after this
        // handler has returned do not depend on its local variables.
        std::string project_path = path_text(project->folder);
        training::TrainEventFn on_event = [app, project_path](int64_t id, const json& message) {
          training::forward_train_event(*app, project_path, id, message);
        };
        try {
          // The try block is for exceptions only: an error returned by start_training_job goes
          // through TRY with its own text, without the wording added below.
          auto& rt = ctx.state<runtime::Runtime>();
          return json(TRY(training::start_training_job(project, rt, jobs, a.config, std::move(on_event))));
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("启动训练异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<IdArgs>("stop_training", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    TRY(training::stop_training_job(ctx.state<training::Jobs>(), a.id));
    return json(nullptr);
  });
  t.add<PredictArgs>(
      "predict_image",
      [](const ArgReader& a) {
        // The values fill the struct by position, so this order must match the fields. runId and
        // imageId have the same type, and the compiler would not notice a swap.
        return PredictArgs{a.req<int64_t>("runId"), a.req<int64_t>("imageId"), a.req<double>("conf")};
      },
      [](Ctx& ctx, PredictArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          auto d = TRY(training::predict_one_image(*project, rt, predictor, a.run_id, a.image_id, a.conf));
          return training::detections_to_json(d);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("预测异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<PrelabelArgs>(
      "prelabel_all",
      [](const ArgReader& a) { return PrelabelArgs{a.req<int64_t>("runId"), a.req<double>("conf")}; },
      [](Ctx& ctx, PrelabelArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          auto sum = TRY(training::run_prelabel_all(ctx.app(), *project, rt, predictor, a.run_id, a.conf));
          // The same serializer as in text_prelabel_all, so both ways of prelabelling give the
          // page one form of summary.
          return training::serialize_prelabel_summary(sum);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("预标注异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<SamArgs>(
      "sam_segment",
      [](const ArgReader& a) {
        return SamArgs{a.req<int64_t>("imageId"), a.req<std::vector<training::SamPoint>>("points"),
                       a.opt<training::SamBox>("bbox")};
      },
      [](Ctx& ctx, SamArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          // assist_log makes a new sink for this call, through which progress lines reach the
          // editor while the request is still running.
          auto r = TRY(training::run_sam_prompt(*project, rt, predictor, a.image_id, a.points, a.bbox,
                                                assist_log(ctx.app())));
          return training::sam_result_json(r);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("SAM 异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<TextDetectArgs>(
      "text_detect",
      [](const ArgReader& a) { return TextDetectArgs{a.req<int64_t>("imageId"), a.req<double>("conf")}; },
      [](Ctx& ctx, TextDetectArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          // Takes no run id, unlike predict_image, but returns its detections through the same
          // serializer, so the page can read both answers alike.
          auto d = TRY(training::text_detect_one_image(*project, rt, predictor, a.image_id, a.conf,
                                                       assist_log(ctx.app())));
          return training::detections_to_json(d);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("文本提示异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<ConfArgs>(
      "text_prelabel_all", [](const ArgReader& a) { return ConfArgs{a.req<double>("conf")}; },
      [](Ctx& ctx, ConfArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          auto sum = TRY(training::run_text_prelabel_all(ctx.app(), *project, rt, predictor, a.conf,
                                                         assist_log(ctx.app())));
          return training::serialize_prelabel_summary(sum);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("预标注异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<UncertainArgs>(
      "uncertain_images",
      [](const ArgReader& a) { return UncertainArgs{a.req<int64_t>("runId"), a.req<uint64_t>("limit")}; },
      [](Ctx& ctx, UncertainArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          // The limit is passed on as it came; this handler sets no bounds on it.
          auto rows = TRY(training::score_uncertain_images(ctx.app(), *project, rt, predictor, a.run_id, a.limit));
          return training::uncertain_images_json(rows);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("挑图异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<IdArgs>("export_onnx", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    lib::AppHandle* app = &ctx.app();
    try {
      auto& rt = ctx.state<runtime::Runtime>();
      // Log lines go out as "onnx-log" events while the export runs, apart from the assist log.
      // The result of emit is dropped on purpose, so a line that cannot be delivered does not stop
      // the export.
      return json(TRY(training::export_run_onnx(*project, rt, a.id, [app](const std::string& line) {
        (void)app->emit("onnx-log", json(line));
      })));
    } catch (const std::exception& e) {
      return fail(AppError::message(i18n::tr("导出异常：{e}", {{"e", e.what()}})));
    }
  });
}

}  // namespace tagloom::commands
