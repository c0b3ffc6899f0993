#include "packages/merge.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "annotations/keypoints.hpp"
#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "images/import.hpp"
#include "images/project_db.hpp"
#include "images/project_dir.hpp"
#include "images/summary.hpp"
#include "packages/package_meta.hpp"
#include "packages/shared.hpp"
#include "support/fs_util.hpp"
#include "support/time.hpp"

namespace tagloom::packages {

namespace fs = std::filesystem;
using support::invalid_type;

std::expected<MergeOptions, std::string> read_merge_options(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct MergeOptions"));
  MergeOptions o;
  auto dir = v.find("dir");
  if (dir == v.end()) return std::unexpected("missing field `dir`");
  if (!dir->is_string()) return std::unexpected(invalid_type(*dir, "a string"));
  o.dir = dir->get<std::string>();
  for (auto [key, into] :
       {std::pair<const char*, bool*>{"overwrite", &o.overwrite}, {"importNew", &o.import_new}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (!it->is_boolean()) return std::unexpected(invalid_type(*it, "a boolean"));
    *into = it->get<bool>();
  }
  return o;
}

json merge_result_json(const MergeResult& r) {
  json j = json::object();
  j["assignee"] = r.assignee;
  j["updated"] = r.updated;
  j["unchanged"] = r.unchanged;
  j["conflicts"] = r.conflicts;
  j["added"] = r.added;
  j["missing"] = r.missing;
  j["labelsAdded"] = r.labels_added;
  return j;
}

namespace {

// A folder of our own for the package database's copy, removed with the object.
class PrivateDir {
 public:
  static Result<PrivateDir> make() {
    std::string tmpl = (fs::temp_directory_path() / "tagloom-merge-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(AppError::io_errno(errno));
    return PrivateDir(tmpl);
  }
  PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Copies one database file of the package, when it is there; a link or anything but a regular
// file is refused, so the merge never reads a database the folder only points at.
Result<bool> copy_db_file(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(AppError::io_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file: " + path_text(from)));
  std::string bytes = TRY(read_file(from));
  TRY(write_file_atomic(to, bytes, 0600));
  return true;
}

struct OpenedPackage {
  PrivateDir copy;
  std::shared_ptr<state::Project> project;
};

Result<OpenedPackage> open_package(const fs::path& folder) {
  std::error_code ec;
  const fs::path meta_path = folder / images::kProjectFile;
  if (!fs::exists(meta_path, ec) || ec)
    return fail(AppError::message(i18n::tr("这个文件夹不是项目（缺少 {file}）：{path}",
                                           {{"file", images::kProjectFile}, {"path", path_text(folder)}})));
  auto meta = TRY(images::parse_project_meta(TRY(read_file(meta_path))));
  if (meta.format_version > images::kFormatVersion)
    return fail(AppError::message(i18n::translate("项目由更新版本的软件创建，请先升级软件")));

  OpenedPackage out{TRY(PrivateDir::make()), std::make_shared<state::Project>()};
  const fs::path db_copy = out.copy.path() / images::kDatabaseFile;
  TRY(copy_db_file(folder / images::kDatabaseFile, db_copy));
  const std::string wal = std::string(images::kDatabaseFile) + "-wal";
  TRY(copy_db_file(folder / wal, out.copy.path() / wal));
  // An older package is migrated in the copy; a missing database reads as an empty project.
  out.project->db = TRY(images::open_project_db(db_copy));
  out.project->folder = folder;
  out.project->name = std::move(meta.name);
  out.project->task = std::move(meta.task);
  return out;
}

struct PackageRow {
  int64_t id = 0;
  std::string path;
  std::string status;
  std::string hash;
};

std::optional<PackageMeta> read_meta_file(const fs::path& folder) {
  auto text = read_file(folder / kPackageFile);
  if (!text) return std::nullopt;
  return read_package_meta(*text);
}

// The project image a package image belongs to: its recorded target when that is the same
// picture (or no longer exists), else the image of equal content.
Result<std::optional<int64_t>> find_target(state::Project& project, const PackageRow& row,
                                           const std::unordered_map<int64_t, int64_t>& recorded) {
  const bool hash_ok = images::is_content_hash(row.hash);
  if (auto it = recorded.find(row.id); it != recorded.end()) {
    auto target_hash = TRY(image_hash(project, it->second));
    if (!target_hash) return std::optional<int64_t>(it->second);
    // An edited map must not steer the work onto a project image that was never in the package.
    if (hash_ok && *target_hash == row.hash) return std::optional<int64_t>(it->second);
  }
  if (!hash_ok) return std::optional<int64_t>{};
  return find_image_by_hash(project, row.hash);
}

// The work taken over, saved a chunk of images per transaction: an image's annotations and its
// status change together, and a merge of thousands of images pays one commit per chunk.
class WorkBatch {
 public:
  explicit WorkBatch(state::Project& project) : project_(project) {}

  // A pending image must be saved before it is read again, as if each were saved at once.
  bool holds(int64_t target) const { return targets_.contains(target); }

  Status add(int64_t target, std::vector<annotations::Annotation> list, const std::string& status,
             bool replace_empty) {
    items_.push_back({target, std::move(list), status, replace_empty});
    targets_.insert(target);
    return items_.size() >= kChunk ? flush() : Status{};
  }

  Status flush() {
    if (items_.empty()) return {};
    {
      auto [lock, db] = project_.lock();
      auto tx = TRY(support::Transaction::begin(db, true));
      for (const auto& w : items_) {
        if (w.replace_empty || !w.list.empty())
          TRY(annotations::replace_annotations_in_transaction(db, w.target, w.list));
        if (w.status != "todo") TRY(annotations::change_image_status_locked(db, w.target, w.status));
      }
      TRY(tx.commit());
    }
    items_.clear();
    targets_.clear();
    return {};
  }

 private:
  static constexpr size_t kChunk = 256;
  struct Work {
    int64_t target;
    std::vector<annotations::Annotation> list;
    std::string status;
    bool replace_empty;
  };
  state::Project& project_;
  std::vector<Work> items_;
  std::unordered_set<int64_t> targets_;
};

}  // namespace

Result<MergeResult> merge_package_dir(state::Project& project, const MergeOptions& options) {
  const fs::path dir(options.dir);
  {
    std::error_code e1, e2;
    fs::path a = fs::canonical(dir, e1);
    fs::path b = fs::canonical(project.folder, e2);
    if (!e1 && !e2 && a == b) return fail(AppError::message(i18n::translate("不能把项目合并到它自己")));
  }
  auto opened = TRY(open_package(dir));
  state::Project& package = *opened.project;
  if (package.task != project.task)
    return fail(AppError::message(i18n::translate("这个包的任务类型和当前项目不一样，不能合并")));

  MergeResult result;
  int64_t created_at = 0;
  std::unordered_map<int64_t, int64_t> recorded;
  if (auto meta = read_meta_file(dir)) {
    result.assignee = std::move(meta->assignee);
    created_at = meta->created_at;
    for (const auto& [p, s] : meta->map) recorded[p] = s;  // the later pair wins
  }

  // Unwrapped by hand: GCC 12 misreads the statement expression here (-Wfree-nonheap-object).
  auto synced = sync_labels_by_name(project, package, result.labels_added);
  if (!synced) return fail(std::move(synced.error()));
  const LabelIds& project_ids = *synced;
  if (project.task == "pose") {
    auto ours = TRY(annotations::load_keypoint_template(project));
    std::optional<annotations::Template> stored;
    {
      auto [lock, db] = package.lock();
      stored = TRY(annotations::read_stored_keypoint_template(db));
    }
    // Nothing is written to the package, not even the built-in template it would get on opening.
    const annotations::Template theirs = stored ? std::move(*stored) : annotations::builtin_template();
    if (ours.points.size() != theirs.points.size())
      return fail(AppError::message(i18n::translate("包里的关键点模板点数和当前项目不一样，不能合并")));
  }
  auto package_labels = read_label_names(package);
  if (!package_labels) return fail(std::move(package_labels.error()));
  auto project_labels = read_label_names(project);
  if (!project_labels) return fail(std::move(project_labels.error()));
  const LabelNames& package_names = *package_labels;
  const LabelNames& project_names = *project_labels;

  std::vector<PackageRow> rows;
  {
    auto [lock, db] = package.lock();
    auto st = TRY(db.prepare("SELECT id, path, status, hash FROM images ORDER BY id"));
    while (TRY(st.step()))
      rows.push_back(
          {st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<std::string>(3)});
  }

  WorkBatch batch(project);
  for (const auto& row : rows) {
    auto theirs = TRY(annotations::read_image_annotations(package, row.id));
    const bool untouched = row.status == "todo" && theirs.annotations.empty();
    auto target = TRY(find_target(project, row, recorded));
    if (target) {
      if (batch.holds(*target)) TRY(batch.flush());
      if (!TRY(image_exists(project, *target))) {
        ++result.missing;
        continue;
      }
      if (untouched) {
        ++result.unchanged;
        continue;
      }
      auto ours = TRY(annotations::read_image_annotations(project, *target));
      if (annotation_signatures(theirs.annotations, package_names) ==
              annotation_signatures(ours.annotations, project_names) &&
          row.status == ours.status) {
        ++result.unchanged;
        continue;
      }
      // A project image without annotations never conflicts, whatever createdAt says.
      const auto changed = TRY(latest_annotation_update(project, *target));
      if (!changed || *changed <= created_at || options.overwrite) {
        auto carried = map_package_annotations(theirs.annotations, package_names, project_ids);
        TRY(batch.add(*target, std::move(carried), row.status, true));
        ++result.updated;
      } else {
        result.conflicts.push_back(*target);
      }
      continue;
    }
    if (!options.import_new || untouched) continue;
    TRY(batch.flush());
    auto file = resolve_package_image_path(dir, row.path);
    if (!file) continue;
    auto imported = TRY(images::add_image_files(project, {*file}, true, std::nullopt, {}));
    auto it = imported.ids.find(*file);
    // Content the project has already (the package's stored hash said otherwise) is not added.
    if (it == imported.ids.end() || imported.result.added != 1) continue;
    auto carried = map_package_annotations(theirs.annotations, package_names, project_ids);
    TRY(batch.add(it->second, std::move(carried), row.status, false));
    ++result.added;
  }

  TRY(batch.flush());
  {
    auto [lock, db] = project.lock();
    TRY(db.execute("UPDATE packages SET merged_at = ?2 WHERE dir = ?1", options.dir,
                   static_cast<int64_t>(unix_now_secs())));
  }
  return result;
}

}  // namespace tagloom::packages
