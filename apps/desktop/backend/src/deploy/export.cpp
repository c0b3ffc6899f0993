#include "deploy/export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>

#include "deploy/shared.hpp"
#include "i18n/translate.hpp"
#include "runtime/command_runner.hpp"
#include "runtime/worker.hpp"
#include "support/folder_lock.hpp"
#include "support/fs_util.hpp"
#include "support/random.hpp"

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

constexpr std::string_view kStagingPrefix = ".tagloom-export-";

// The worker writes into a hidden folder of the output folder, locked for the export's life; only
// finished outputs move up to their own names. So a killed export leaves nothing that looks like
// a model, and its folder is removed by the next export into the same place.
class ExportStaging {
 public:
  static void remove_left_over(const fs::path& out_dir) {
    std::error_code ec;
    if (!fs::is_directory(out_dir, ec)) return;
    FolderLock guard(out_dir, false);
    std::vector<fs::path> stale;
    for (const auto& e : fs::directory_iterator(out_dir, ec))
      if (e.path().filename().string().starts_with(kStagingPrefix) && e.is_directory(ec) && !e.is_symlink(ec) &&
          FolderLock(e.path(), true).held())
        stale.push_back(e.path());
    for (const auto& p : stale) fs::remove_all(p, ec);
  }
  static Result<ExportStaging> begin(const fs::path& out_dir) {
    ExportStaging s;
    fs::path dir = out_dir / (std::string(kStagingPrefix) + TRY(random_hex(8)));
    // No other export sees the folder before its lock is on.
    FolderLock guard(out_dir, false);
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(AppError::io_errno(errno));
    s.dir_ = std::move(dir);
    s.lock_.emplace(s.dir_, false);
    return s;
  }
  ExportStaging(ExportStaging&& o) noexcept : dir_(std::exchange(o.dir_, {})), lock_(std::move(o.lock_)) {
    o.lock_.reset();
  }
  ExportStaging& operator=(ExportStaging&&) = delete;
  ~ExportStaging() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

  // A path the worker reported, as it reads once its entry has moved up into `out_dir`.
  std::string final_path(const std::string& reported, const fs::path& out_dir) const {
    const std::string staged = path_text(dir_);
    if (reported == staged) return path_text(out_dir);
    if (reported.starts_with(staged + "/")) return path_text(out_dir / reported.substr(staged.size() + 1));
    return reported;
  }
  // The entry of the staging folder that holds `reported`; empty when it lies elsewhere.
  std::string top_entry(const std::string& reported) const {
    const std::string staged = path_text(dir_) + "/";
    if (!reported.starts_with(staged)) return {};
    std::string rest = reported.substr(staged.size());
    return rest.substr(0, rest.find('/'));
  }
  // Moves the entries named (every one when `names` is none) up into `out_dir`, never over
  // anything there.
  Status move_up(const fs::path& out_dir, const std::set<std::string>* names) {
    std::error_code ec;
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir_, ec)) entries.push_back(e.path().filename().string());
    if (ec) return fail(AppError::io_code(ec));
    for (const auto& n : entries) {
      if (names && !names->contains(n)) continue;
      if (::renameat2(AT_FDCWD, (dir_ / n).c_str(), AT_FDCWD, (out_dir / n).c_str(), RENAME_NOREPLACE) != 0)
        return fail(AppError::io_errno(errno));
    }
    return {};
  }

 private:
  ExportStaging() = default;
  fs::path dir_;
  std::optional<FolderLock> lock_;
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

namespace {
std::atomic<int> exports_under_way{0};
}  // namespace

int exports_running() { return exports_under_way.load(); }
ExportUnderWay::ExportUnderWay() { ++exports_under_way; }
ExportUnderWay::~ExportUnderWay() { --exports_under_way; }

Result<std::vector<FormatResult>> run_export_formats(lib::AppHandle& app, state::Project& project,
                                                     const runtime::Runtime& rt, int64_t run_id,
                                                     const std::vector<std::string>& formats, uint32_t size,
                                                     const std::string& out_dir) {
  // Closing the window asks first while one runs: the worker would go with the window.
  ExportUnderWay counted;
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
  const fs::path out(out_dir);
  ExportStaging::remove_left_over(out);
  TRY(prepare_output_dir(out_dir));
  auto staging = TRY(ExportStaging::begin(out));
  ExportResults results;
  Status ran;
  {
    fs::path job_path = staging.dir() / ".export.json";
    RemoveOnExit remove{job_path};
    TRY(write_file_atomic(job_path, export_job_text(ExportJob{job_formats, path_text(staging.dir()), size, path_text(weights)})));
    auto command = TRY(runtime::build_worker_command(rt, {"export-formats", path_text(job_path)}));
    ran = runtime::run_command(std::move(command), [&](const std::string& line) { on_export_message(app, results, line); });
  }
  if (!ran) {
    // The outputs the worker reported finished are whole; anything else may be cut short.
    std::set<std::string> finished;
    for (const auto& r : results.list)
      if (r.ok)
        if (auto top = staging.top_entry(r.path); !top.empty()) finished.insert(top);
    (void)staging.move_up(out, &finished);
    return fail(std::move(ran.error()));
  }
  TRY(staging.move_up(out, nullptr));
  for (auto& r : results.list) r.path = staging.final_path(r.path, out);
  if (no_openvino) results.list.push_back(std::move(*no_openvino));
  return std::move(results.list);
}

}  // namespace tagloom::deploy
