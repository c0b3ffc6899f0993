#include "deploy/export.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "deploy/shared.hpp"
#include "i18n/translate.hpp"
#include "runtime/command_runner.hpp"
#include "runtime/worker.hpp"
#include "support/fs_util.hpp"

namespace tagloom::deploy {

namespace fs = std::filesystem;

json format_result_json(const FormatResult& r) {
  return json{{"format", r.format}, {"path", r.path}, {"ok", r.ok}, {"note", r.note}};
}

std::string export_job_text(const ExportJob& job) {
  json j{{"formats", job.formats}, {"out", job.out}, {"size", job.size}, {"weights", job.weights}};
  return dump_json(j);
}

namespace {
std::string msg_text(const json& m) {
  auto it = m.find("msg");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<FormatResult> read_format_result(const json& m) {
  auto text = [&](const char* key) -> const json* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? &*it : nullptr;
  };
  auto ok = m.find("ok");
  const json *format = text("format"), *path = text("path"), *note = text("note");
  if (!format || !path || !note || ok == m.end() || !ok->is_boolean()) return std::nullopt;
  return FormatResult{format->get<std::string>(), path->get<std::string>(), ok->get<bool>(), note->get<std::string>()};
}

// The job file goes with the export, whatever became of it.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};
}  // namespace

void on_export_message(lib::AppHandle& app, ExportResults& results, const std::string& line) {
  auto m = parse_json_strict(line);
  if (!m || !m->is_object()) return;
  auto type = m->find("type");
  if (type == m->end() || !type->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "log") {
    emit_deploy_log(app, msg_text(*m));
  } else if (t == "error") {
    emit_deploy_log(app, i18n::tr("错误：{e}", {{"e", msg_text(*m)}}));
  } else if (t == "format") {
    auto r = read_format_result(*m);
    if (!r) return;
    std::string outcome = r->ok ? i18n::translate("完成") : r->note;
    // One pass: a format name that holds "{result}" stays as it is.
    emit_deploy_log(app, i18n::tr("{name}：{result}", {{"name", r->format}, {"result", outcome}}));
    std::lock_guard lock(results.mu);
    results.list.push_back(std::move(*r));
  }
}

Result<std::vector<FormatResult>> run_export_formats(lib::AppHandle& app, state::Project& project,
                                                     const runtime::Runtime& rt, int64_t run_id,
                                                     const std::vector<std::string>& formats, uint32_t size,
                                                     const std::string& out_dir) {
  if (formats.empty()) return fail(AppError::message(i18n::translate("至少选一种格式")));
  std::vector<std::string> job_formats = formats;
  std::optional<FormatResult> no_openvino;
  if (std::ranges::find(formats, "openvino") != formats.end()) {
    auto installed = runtime::ensure_python_package(rt, "openvino", "openvino", deploy_log(app));
    if (!installed) {
      // Refused outright only when nothing else was asked for; otherwise the rest are made
      // and OpenVINO comes back as failed, with the reason.
      if (std::ranges::all_of(formats, [](const std::string& f) { return f == "openvino"; }))
        return fail(std::move(installed.error()));
      no_openvino = FormatResult{"openvino", "", false, localize_error(installed.error())};
      emit_deploy_log(app, i18n::tr("{name}：{result}", {{"name", no_openvino->format}, {"result", no_openvino->note}}));
      std::erase(job_formats, std::string("openvino"));
    }
  }
  auto weights = TRY(find_best_weights(project, run_id));
  TRY(prepare_output_dir(out_dir));
  fs::path job_path = fs::path(out_dir) / ".export.json";
  RemoveOnExit remove{job_path};
  TRY(write_file_atomic(job_path, export_job_text(ExportJob{job_formats, out_dir, size, path_text(weights)})));
  auto command = TRY(runtime::build_worker_command(rt, {"export-formats", path_text(job_path)}));
  ExportResults results;
  TRY(runtime::run_command(std::move(command),
                           [&](const std::string& line) { on_export_message(app, results, line); }));
  if (no_openvino) results.list.push_back(std::move(*no_openvino));
  return std::move(results.list);
}

}  // namespace tagloom::deploy
