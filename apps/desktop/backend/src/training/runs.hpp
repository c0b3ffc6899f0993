#pragma once
// The catalogue of training runs: one row of `runs` and one folder under the project's `runs`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::training {

// A run's folder: <project>/runs/<dir>. None unless `dir` is one plain name (not empty, "." or
// "..", no "/" and no NUL), so a row from a foreign project can never point outside `runs`.
// Every use of a run's folder goes through here.
std::optional<std::filesystem::path> run_folder(const std::filesystem::path& project_folder, std::string_view dir);

struct RunRecord {
  int64_t id = 0;
  std::string name;  // the `dir` column as stored
  // The run folder; none for a `dir` that is not a plain name (such a run has no files).
  std::optional<std::filesystem::path> folder;
  std::string engine;
  std::string status;
  json config;  // null when `config_json` is not valid JSON
  std::optional<double> best_map50;
  int64_t created_at = 0;
  bool has_weights = false;
  bool has_onnx = false;
  // The lines of metrics.jsonl: the worker writes one at the end of each epoch, so a stopped run
  // has fewer than its configuration planned.
  int64_t epochs_trained = 0;

  bool external() const { return engine == "external"; }
  // The folder as text ("" when there is none).
  std::string dir_text() const;
  // A file of the run folder; none when the run has no folder.
  std::optional<std::filesystem::path> file(std::string_view name) const;
};

struct RunDetail {
  RunRecord run;
  json metrics = json::array();
  json eval;  // null when missing or unreadable
  std::vector<std::string> log;
  std::optional<std::string> error;
};

json run_record_json(const RunRecord& r);
json run_detail_json(const RunDetail& d);

// Newest first.
Result<std::vector<RunRecord>> query_runs(state::Project& project);
// "训练记录不存在" when no row has the id.
Result<RunRecord> find_run(state::Project& project, int64_t id);
// The run with its metrics, evaluation, last 300 log lines and error text. Without `with_log`
// the log and the error text are not read (a long log would cost a reader that shows neither).
Result<RunDetail> read_run_files(state::Project& project, int64_t id, bool with_log = true);
// Marks every "running" run other than `running_id` "interrupted"; returns the rows changed.
Result<int64_t> mark_interrupted_runs(state::Project& project, int64_t running_id);

// Text lines of a file: "\r\n" and "\n" end a line, a last line needs none. None when the file
// cannot be read or is not UTF-8.
std::optional<std::vector<std::string>> read_text_lines(const std::filesystem::path& path);

// True when the file system has an entry at `p` (following links).
bool path_exists(const std::filesystem::path& p);
// True when there is an entry at `p` itself, a dangling link included.
bool entry_exists(const std::filesystem::path& p);

}  // namespace tagloom::training
