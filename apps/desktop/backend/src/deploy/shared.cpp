/*
 * Finds a run's weights, prepares an output folder, picks translated files and relays worker
 * output to the app. The log functions are made to be chained: raw worker lines enter the function
 * from forward_worker_msg, which passes the extracted text to an inner one such as that from
 * deploy_log, and this emits it as an event.
 */
#include "deploy/shared.hpp"

#include <sys/stat.h>

#include "i18n/translate.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"
#include "training/runs.hpp"

namespace tagloom::deploy {

namespace fs = std::filesystem;

namespace {
bool has_metadata(const fs::path& p) {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

Result<fs::path> find_best_weights(state::Project& project, int64_t run_id) {
  auto run = TRY(training::find_run(project, run_id));
  auto weights = run.file("best.pt");
  if (!weights || !has_metadata(*weights)) return fail(AppError::message(i18n::translate("这次训练没有产出模型")));
  return *weights;
}

Status prepare_output_dir(const std::string& path) {
  fs::path dir(path);
  std::error_code ec;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec.message()));
    return {};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io(ec.message()));
  // A fresh iterator that equals the end iterator means there are no entries. Hidden files count
  // as entries; only "." and ".." are skipped.
  if (it != fs::directory_iterator()) return fail(AppError::message(i18n::tr("输出目录不为空：{path}", {{"path", path}})));
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec.message()));
  return {};
}

NameMaker localized_name(std::string stem, std::string ext) {
  return [stem = std::move(stem), ext = std::move(ext)](std::string_view lang) {
    return stem + "." + std::string(lang) + "." + ext;
  };
}

std::string locale_file_name(std::string_view lang) { return std::string(lang) + ".json"; }

std::optional<fs::path> find_localized_file(std::string_view lang, const fs::path& folder, const NameMaker& name) {
  // With "de" and a name made from "run" and "bat", run.de.bat is tried before run.en.bat. The
  // order of this list is the order of preference.
  for (std::string_view code : {lang, std::string_view("en")}) {
    auto candidate = folder / name(code);
    if (has_metadata(candidate)) return candidate;
  }
  return std::nullopt;
}

void emit_deploy_log(lib::AppHandle& app, const std::string& line) { (void)app.emit("deploy-log", json(line)); }

runtime::LogFn deploy_log(lib::AppHandle& app) {
  // The app is captured by reference, so the returned function must not outlive it.
  return [&app](const std::string& line) { emit_deploy_log(app, line); };
}

runtime::LogFn forward_worker_msg(runtime::LogFn inner) {
  return [inner = std::move(inner)](const std::string& line) {
    auto j = parse_json_strict(line);
    if (!j || !j->is_object()) return;
    auto msg = j->find("msg");
    if (msg == j->end() || !msg->is_string()) return;
    inner(msg->get<std::string>());
  };
}

}  // namespace tagloom::deploy
