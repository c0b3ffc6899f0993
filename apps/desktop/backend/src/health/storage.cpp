/*
 * Keeps the last health report on disk and measures it against the project each time it is loaded.
 * Storing writes the report as given, then returns what loading gives: the file is parsed, the
 * ignore list read, the ids of existing images queried, and the report filtered and its texts
 * rendered. Dismissals live in a file of their own and are applied only on loading, so they leave
 * the stored report as it was.
 */
#include "health/storage.hpp"

#include <algorithm>
#include <mutex>

#include "health/advice.hpp"
#include "support/fs_util.hpp"

namespace tagloom::health {

namespace fs = std::filesystem;

fs::path health_report_path(const fs::path& root) { return root / ".cache" / "health.json"; }
fs::path health_ignore_path(const fs::path& root) { return root / "health_ignore.json"; }

// An exception thrown while serializing becomes an ordinary error here, so store_health_report
// stops before it replaces the file.
Result<std::string> encode_health_report_json(const HealthReport& r) {
  try {
    return health_report_text(r);
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
}

std::unordered_set<std::string> read_health_ignore(const fs::path& root) {
  auto text = read_file(health_ignore_path(root));
  if (!text) return {};
  auto v = parse_json_strict(*text);
  if (!v || !v->is_array()) return {};
  std::unordered_set<std::string> out;
  for (auto& e : *v) {
    if (!e.is_string()) return {};
    out.insert(e.get<std::string>());
  }
  return out;
}

std::string health_ignore_text(const std::unordered_set<std::string>& keys) {
  // A hash set has no fixed order; sorting makes equal sets give the same bytes.
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());  // std::string compares as unsigned bytes
  return dump_json(json(sorted), 2);
}

Status add_health_ignore(const fs::path& root, const std::vector<std::string>& keys) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The read belongs under the lock as much as the write: two callers that both started from the
  // old list would each write it back without the other's keys.
  auto list = read_health_ignore(root);
  list.insert(keys.begin(), keys.end());
  return write_file_atomic(health_ignore_path(root), health_ignore_text(list));
}

HealthReport filter_health_report(HealthReport r, const std::unordered_set<int64_t>& existing,
                                  const std::unordered_set<std::string>& ignored) {
  std::vector<Issue> kept;
  kept.reserve(r.issues.size());
  for (auto& i : r.issues) {
    if (!existing.contains(i.image_id)) continue;
    std::string key = issue_key(i);
    if (ignored.contains(key)) continue;
    i.key = std::move(key);
    kept.push_back(std::move(i));
  }
  r.issues = std::move(kept);
  std::vector<std::vector<int64_t>> groups;
  for (auto& g : r.dup_groups) {
    std::vector<int64_t> left;
    for (int64_t id : g)
      if (existing.contains(id)) left.push_back(id);
    // A duplicate group needs two members to mean anything: {4, 7, 9} without image 9 stays as {4,
    // 7}, without 7 and 9 it is dropped.
    if (left.size() >= 2) groups.push_back(std::move(left));
  }
  r.dup_groups = std::move(groups);
  return r;
}

Result<std::optional<HealthReport>> load_health_report(state::Project& project) {
  auto text = read_file(health_report_path(project.folder));
  if (!text) return std::optional<HealthReport>{};
  auto report = parse_health_report(*text);
  if (!report) return std::optional<HealthReport>{};
  auto ignored = read_health_ignore(project.folder);
  std::unordered_set<int64_t> existing;
  {
    // The block ends the project's lock before filtering and rendering, which need only the
    // collected ids.
    auto l = project.lock();
    auto st = TRY(l.db.prepare("SELECT id FROM images"));
    while (TRY(st.step())) existing.insert(st.col<int64_t>(0));
  }
  auto shown = filter_health_report(std::move(*report), existing, ignored);
  render_health_texts(shown);
  return std::optional<HealthReport>(std::move(shown));
}

Result<HealthReport> store_health_report(state::Project& project, HealthReport r) {
  std::error_code ec;
  fs::create_directories(project.folder / ".cache", ec);
  if (ec) return fail(AppError::io_code(ec));
  std::string bytes = TRY(encode_health_report_json(r));
  TRY(write_file_atomic(health_report_path(project.folder), bytes));
  auto loaded = TRY(load_health_report(project));
  // Encoding only read `r`, so it is still whole and goes back unfiltered. A failed query is
  // different: TRY above returns it as an error.
  if (!loaded) return r;
  return std::move(*loaded);
}

}  // namespace tagloom::health
