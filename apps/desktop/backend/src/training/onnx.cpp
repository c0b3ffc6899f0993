/*
 * Decides whether a run's model fits a deploy target, and turns a trained run's best.pt into
 * model.onnx by running the worker. The export goes through the capability check first, so an
 * imported run is refused before a command is built. Within this process, exports into one folder
 * wait for each other while other folders go ahead. Nothing is reused: a model.onnx that already
 * exists does not stop the worker from running again.
 */
#include "training/onnx.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "i18n/translate.hpp"
#include "runtime/worker.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "training/start.hpp"

namespace tagloom::training {

// A config that is not an object, has no "model", or holds something other than text there counts
// as "detect": {"model": 5} therefore passes the later checks like a detection model.
std::string_view run_model_task(const RunRecord& run) {
  if (!run.config.is_object()) return "detect";
  auto it = run.config.find("model");
  if (it == run.config.end() || !it->is_string()) return "detect";
  return model_task(it->get_ref<const std::string&>());
}

Status check_run_capability(state::Project& project, int64_t run_id, DeployTarget target) {
  auto run = TRY(find_run(project, run_id));
  if (run.external()) {
    if (target == DeployTarget::Export)
      return fail(AppError::message(i18n::translate("导入的外部模型本身就是 ONNX，直接用原来的模型文件部署即可")));
    return fail(AppError::message(
        i18n::translate("导入的外部模型暂不支持实时验证和推理服务包，可以用来预标注、评估和误报测试")));
  }
  // A trained run can be exported whatever its task, so the task matters only for the other two
  // targets.
  if (target == DeployTarget::Export) return {};
  auto task = run_model_task(run);
  if (task == "segment")
    return fail(AppError::message(
        i18n::translate("分割模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型")));
  if (task == "classify")
    return fail(AppError::message(
        i18n::translate("分类模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型")));
  if (task == "pose")
    return fail(AppError::message(
        i18n::translate("关键点模型可以导出 ONNX / OpenVINO 等格式自己集成；推理服务包和实时验证目前只支持检测模型")));
  return {};
}

namespace {
// One lock per run folder: two exports of a run would write the same model.onnx.
std::shared_ptr<std::mutex> export_lock(const std::filesystem::path& folder) {
  // This mutex guards the map alone and is released on return. The caller locks the mutex it gets
  // back, so a long export does not hold up lookups for other folders.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[folder.string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}
}  // namespace

Result<std::string> export_run_onnx(state::Project& project, const runtime::Runtime& rt, int64_t run_id,
                                    const runtime::LogFn& log) {
  TRY(check_run_capability(project, run_id, DeployTarget::Export));
  auto run = TRY(find_run(project, run_id));
  auto weights = run.file("best.pt");
  auto onnx = run.file("model.onnx");
  if (!weights || !onnx || !path_exists(*weights)) return fail(AppError::message(i18n::translate("这次训练没有产出模型")));
  auto command = TRY(runtime::build_worker_command(rt, {"export", path_text(*weights), path_text(*onnx)}));
  auto guard = export_lock(*run.folder);
  // Held past the existence check below, so no second export of this process rewrites the file in
  // between.
  std::lock_guard lock(*guard);
  TRY(runtime::run_command(std::move(command), log));
  if (!path_exists(*onnx)) return fail(AppError::message(i18n::translate("导出失败")));
  return path_text(*onnx);
}

}  // namespace tagloom::training
