/*
 * Builds a folder holding an exported ONNX model, the worker's service files, documents in the
 * user's language and a config.json. The settings, the weights and the template files are checked
 * before the output folder is prepared, so a failure there costs no export. After that the order
 * of the copies matters: the localized documents must follow the template files, because they
 * overwrite those of the same name.
 */
#include "deploy/service.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "deploy/shared.hpp"
#include "i18n/translate.hpp"
#include "runtime/command_runner.hpp"
#include "runtime/worker.hpp"
#include "support/fs_util.hpp"

namespace tagloom::deploy {

namespace fs = std::filesystem;

namespace {
Status copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(AppError::io(ec.message() + ": " + path_text(from)));
  return {};
}
}  // namespace

Result<std::string> service_config_text(const json& config) {
  if (!config.is_null() && !config.is_object())
    return fail(AppError::json("the service settings must be an object, not " + std::string(config.type_name())));
  // Sorted maps at every level.
  sorted_json settings = config.is_null() ? sorted_json::object() : sorted_json::parse(dump_json(config));
  // Set after the user's settings are taken over, so a `model` sent by the user is replaced:
  // {"model": "x.pt", "a": 1} keeps a = 1 but names model.onnx, the file build_service exports.
  settings["model"] = "model.onnx";
  return dump_json(settings, 2);
}

Result<std::string> build_service(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt,
                                  int64_t run_id, const json& config, const std::string& out_dir) {
  auto settings = TRY(service_config_text(config));
  auto weights = TRY(find_best_weights(project, run_id));
  const fs::path tmpl = rt.worker_dir / "service";
  // A missing template file is reported here, before the export, rather than halfway through the
  // copying.
  for (const char* name : kServiceTemplate) {
    struct stat st;
    if (::stat((tmpl / name).c_str(), &st) != 0)
      return fail(AppError::message(i18n::tr("安装文件不完整，缺少服务模板 {f}", {{"f", name}})));
  }
  TRY(prepare_output_dir(out_dir));
  const fs::path out(out_dir);
  auto log = deploy_log(app);
  log(i18n::translate("导出模型（ONNX）…"));
  auto command =
      TRY(runtime::build_worker_command(rt, {"export", path_text(weights), path_text(out / "model.onnx")}));
  TRY(runtime::run_command(std::move(command), forward_worker_msg(log)));
  for (const char* name : kServiceTemplate) TRY(copy_over(tmpl / name, out / name));
  std::string lang = i18n::current_language();
  // For zh the template's own documents stay. For "de", README.de.md is tried first, then
  // README.en.md; with neither, the README.md copied above remains.
  if (lang != "zh") {
    const fs::path i18n_dir = rt.worker_dir / "service-i18n";
    struct Doc {
      const char *stem, *ext;
    };
    for (Doc d : {Doc{"README", "md"}, Doc{"run", "bat"}, Doc{"run", "sh"}}) {
      if (auto found = find_localized_file(lang, i18n_dir, localized_name(d.stem, d.ext)))
        TRY(copy_over(*found, out / (std::string(d.stem) + "." + d.ext)));
    }
    if (auto found = find_localized_file(lang, i18n_dir, locale_file_name)) TRY(copy_over(*found, out / "locale.json"));
  }
  // It may hold the MQTT password: readable by its owner only.
  TRY(write_file_atomic(out / "config.json", settings, 0600));
  log(i18n::translate("服务包已生成"));
  return out_dir;
}

}  // namespace tagloom::deploy
