/*
 * Reads the training runs of a project by joining a database row with the files in that run's
 * folder. Row columns are type-checked and turned into a record under the project lock, while
 * metrics, evaluation and log are read after the lock is released. Missing or unparsable files
 * count as absent data, whereas a column of the wrong type is an error. The epoch count is not a
 * column: it comes from the metrics file and has to be filled in after the row is read.
 */
#include "training/runs.hpp"

#include <sys/stat.h>


#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::training {

namespace {
// One column list for both statements, so they always read the same columns in the same order.
constexpr std::string_view kRunColumns = "id, dir, engine, status, config_json, best_metric, created_at";
constexpr size_t kLogLines = 300;

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Must be called before the value is read in another type, because SQLite's column type is
// undefined once a conversion has taken place. The index in the text counts from 0.
AppError bad_column(const support::Stmt& st, int c) {
  const char* name = sqlite3_column_name(st.raw(), c);
  return AppError::database(std::string("Invalid column type ") + type_name(sqlite3_column_type(st.raw(), c)) +
                            " at index: " + std::to_string(c) + ", name: " + (name ? name : ""));
}

// The type is compared first because SQLite converts silently: a number would come back as text,
// and in `int_col` the text "abc" would come back as 0.
Result<std::string> text_col(const support::Stmt& st, int c) {
  if (sqlite3_column_type(st.raw(), c) != SQLITE_TEXT) return fail(bad_column(st, c));
  return st.col<std::string>(c);
}

Result<int64_t> int_col(const support::Stmt& st, int c) {
  if (sqlite3_column_type(st.raw(), c) != SQLITE_INTEGER) return fail(bad_column(st, c));
  return st.col<int64_t>(c);
}

// NULL means no metric yet and is not an error. Integers are accepted too, so a stored 1 reads as
// 1.0.
Result<std::optional<double>> real_col(const support::Stmt& st, int c) {
  switch (sqlite3_column_type(st.raw(), c)) {
    case SQLITE_NULL: return std::optional<double>();
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return std::optional<double>(st.col<double>(c));
    default: return fail(bad_column(st, c));
  }
}

// The indexes follow `kRunColumns`: 0 is id, 1 dir, 4 config_json, 6 created_at. Changing that
// list means changing them here. `epochs_trained` stays 0 until the caller sets it.
Result<RunRecord> read_run_row(const std::filesystem::path& project_folder, const support::Stmt& st) {
  RunRecord r;
  std::string dir = TRY(text_col(st, 1));
  // Has to come before `dir` is moved into the name below.
  r.folder = run_folder(project_folder, dir);
  std::string config_text = TRY(text_col(st, 4));
  r.engine = TRY(text_col(st, 2));
  r.id = TRY(int_col(st, 0));
  r.name = std::move(dir);
  r.status = TRY(text_col(st, 3));
  auto config = parse_json_strict(config_text);
  // A broken configuration does not hide the run; it only leaves `config` null.
  r.config = config ? std::move(*config) : json(nullptr);
  r.best_map50 = TRY(real_col(st, 5));
  r.created_at = TRY(int_col(st, 6));
  if (r.folder) {
    r.has_weights = path_exists(*r.folder / "best.pt");
    r.has_onnx = path_exists(*r.folder / "model.onnx");
    // An external run may have just the ONNX model, which then counts as its weights. For other
    // engines only best.pt does.
    if (!r.has_weights && r.external()) r.has_weights = r.has_onnx;
  }
  return r;
}

// A missing file and one that is not UTF-8 give the same empty result, so callers cannot tell them
// apart.
std::optional<std::string> read_utf8_file(const std::filesystem::path& p) {
  auto text = read_file(p);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// "a\r\nb\n\nc\r" gives "a", "b", "" and "c\r": a carriage return is dropped only in front of a
// newline. Empty text gives no lines, and a final newline adds no empty one.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}
}  // namespace

// Works on the text alone and does not check that the folder exists. Refusing "/" also matters for
// the join below, since `operator/` drops its left side when the right side is an absolute path.
std::optional<std::filesystem::path> run_folder(const std::filesystem::path& project_folder, std::string_view dir) {
  if (dir.empty() || dir == "." || dir == ".." || dir.find('/') != std::string_view::npos ||
      dir.find('\0') != std::string_view::npos)
    return std::nullopt;
  return project_folder / "runs" / std::filesystem::path(std::string(dir));
}

// Any failure of `stat` gives false, a directory that may not be searched included.
bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string RunRecord::dir_text() const { return folder ? path_text(*folder) : std::string(); }

std::optional<std::filesystem::path> RunRecord::file(std::string_view n) const {
  if (!folder) return std::nullopt;
  return *folder / std::filesystem::path(std::string(n));
}

namespace {
// The figures of metrics.jsonl: its lines that are JSON values. A line cut off by a killed worker
// is not one.
json read_metrics(const std::filesystem::path& folder) {
  json metrics = json::array();
  for (auto& line : read_text_lines(folder / "metrics.jsonl").value_or(std::vector<std::string>{}))
    if (auto v = parse_json_strict(line)) metrics.push_back(std::move(*v));
  return metrics;
}

// Counts parsed lines, not raw ones: twelve lines with the last cut short give 11.
void count_epochs(RunRecord& r) {
  r.epochs_trained = r.folder ? static_cast<int64_t>(read_metrics(*r.folder).size()) : 0;
}
}  // namespace

json run_record_json(const RunRecord& r) {
  json j = json::object();
  j["id"] = r.id;
  // The record keeps the stored bytes of the name; only this output is made valid UTF-8.
  j["name"] = sanitize_utf8(r.name);
  j["dir"] = r.dir_text();
  j["engine"] = r.engine;
  j["status"] = r.status;
  j["config"] = r.config;
  j["bestMap50"] = r.best_map50 ? json(*r.best_map50) : json(nullptr);
  j["createdAt"] = r.created_at;
  j["hasWeights"] = r.has_weights;
  j["hasOnnx"] = r.has_onnx;
  j["epochsTrained"] = r.epochs_trained;
  return j;
}

json run_detail_json(const RunDetail& d) {
  json j = json::object();
  j["run"] = run_record_json(d.run);
  j["metrics"] = d.metrics;
  j["eval"] = d.eval;
  j["log"] = d.log;
  j["error"] = d.error ? json(*d.error) : json(nullptr);
  return j;
}

// One row with a bad column fails the whole list, not just that run.
Result<std::vector<RunRecord>> query_runs(state::Project& project) {
  std::vector<RunRecord> out;
  {
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT " + std::string(kRunColumns) + " FROM runs ORDER BY id DESC"));
    while (TRY(st.step())) out.push_back(TRY(read_run_row(project.folder, st)));
  }
  // The files are read after the database is free again.
  for (auto& r : out) count_epochs(r);
  return out;
}

namespace {
// Leaves the epoch count at 0, so that `read_run_files` can take it from the metrics it parses
// anyway instead of reading the file twice.
Result<RunRecord> find_run_row(state::Project& project, int64_t id) {
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare("SELECT " + std::string(kRunColumns) + " FROM runs WHERE id = ?1"));
  TRY(st.bind_all(id));
  if (!TRY(st.step())) return fail(AppError::message(i18n::translate("训练记录不存在")));
  return read_run_row(project.folder, st);
}
}  // namespace

Result<RunRecord> find_run(state::Project& project, int64_t id) {
  RunRecord r = TRY(find_run_row(project, id));
  count_epochs(r);
  return r;
}

// With an id that no row has, every running row is marked.
Result<int64_t> mark_interrupted_runs(state::Project& project, int64_t running_id) {
  auto [lock, db] = project.lock();
  return db.execute("UPDATE runs SET status = 'interrupted' WHERE status = 'running' AND id != ?1", running_id);
}

std::optional<std::vector<std::string>> read_text_lines(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  return split_lines(*text);
}

Result<RunDetail> read_run_files(state::Project& project, int64_t id, bool with_log) {
  RunDetail d;
  d.run = TRY(find_run_row(project, id));
  // Without a folder the metrics stay an empty array, the evaluation null and the epoch count 0;
  // this is not an error.
  if (!d.run.folder) return d;
  const auto& folder = *d.run.folder;
  d.metrics = read_metrics(folder);
  d.run.epochs_trained = static_cast<int64_t>(d.metrics.size());
  if (auto text = read_utf8_file(folder / "eval.json"))
    if (auto v = parse_json_strict(*text)) d.eval = std::move(*v);
  if (!with_log) return d;
  auto log = read_text_lines(folder / "log.txt").value_or(std::vector<std::string>{});
  size_t from = log.size() > kLogLines ? log.size() - kLogLines : 0;
  d.log.assign(std::make_move_iterator(log.begin() + static_cast<std::ptrdiff_t>(from)),
               std::make_move_iterator(log.end()));
  d.error = read_utf8_file(folder / "error.txt");
  return d;
}

}  // namespace tagloom::training
