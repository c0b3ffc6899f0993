#include "packages/merge.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "images/import.hpp"
#include "images/merge_copies.hpp"
#include "images/project_db.hpp"
#include "images/project_dir.hpp"
#include "images/summary.hpp"
#include "packages/package_meta.hpp"
#include "packages/shared.hpp"
#include "support/fs_util.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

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
  json skipped = json::array();
  for (const auto& s : r.skipped) skipped.push_back(json{{"path", s.path}, {"reason", s.reason}});
  j["skipped"] = std::move(skipped);
  return j;
}

namespace {

// The package database is read only within a budget of virtual machine steps: a fixed part for a
// small package and a part that grows with the file (quick_check alone reads every page).
constexpr uint64_t kBaseSteps = 200'000'000;
constexpr uint64_t kStepsPerByte = 64;
const std::vector<std::string> kReadTables = {"images", "annotations", "labels", "keypoint_templates"};

// Copies one database file of the package, when it is there; a link or anything but a regular
// file is refused, so the merge never reads a database the folder only points at.
Result<bool> copy_db_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return fail(AppError::io("not a regular file: " + path_text(from)));
    return fail(AppError::io_errno(errno));
  }
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(AppError::io("not a regular file: " + path_text(from)));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(AppError::io_errno(err));
  }
  // Copied in pieces: a package database may be far larger than what is worth holding in memory.
  std::vector<char> buf(1 << 20);
  Status result;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(AppError::io_errno(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = fail(AppError::io_errno(errno));
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  ::close(in);
  if (::close(out) != 0 && result) result = fail(AppError::io_errno(errno));
  if (!result) return fail(std::move(result.error()));
  return true;
}

AppError unsafe_package() {
  return AppError::message(i18n::translate("这个包的数据库已损坏或结构不对，不能合并"));
}

struct OpenedPackage {
  images::MergeCopyDir copy;
  std::shared_ptr<state::Project> project;
};

Result<OpenedPackage> open_package(const fs::path& project_folder, const fs::path& folder) {
  std::error_code ec;
  const fs::path meta_path = folder / images::kProjectFile;
  if (!fs::exists(meta_path, ec) || ec)
    return fail(AppError::message(i18n::tr("这个文件夹不是项目（缺少 {file}）：{path}",
                                           {{"file", images::kProjectFile}, {"path", path_text(folder)}})));
  auto meta = TRY(images::parse_project_meta(TRY(read_file(meta_path))));
  if (meta.format_version > images::kFormatVersion)
    return fail(AppError::message(i18n::translate("项目由更新版本的软件创建，请先升级软件")));

  // The copy lives in the project, where the next opening finds it if this merge is killed.
  OpenedPackage out{TRY(images::MergeCopyDir::make(project_folder)), std::make_shared<state::Project>()};
  const fs::path db_copy = out.copy.path() / images::kDatabaseFile;
  TRY(copy_db_file(folder / images::kDatabaseFile, db_copy));
  const std::string wal = std::string(images::kDatabaseFile) + "-wal";
  TRY(copy_db_file(folder / wal, out.copy.path() / wal));
  uint64_t bytes = 0;
  for (const auto& name : {std::string(images::kDatabaseFile), wal}) {
    auto size = fs::file_size(out.copy.path() / name, ec);
    if (!ec) bytes += size;
  }
  auto db = support::Db::open(db_copy, support::Db::Mode::ReadWriteCreate);
  if (!db) return fail(unsafe_package());
  if (!support::guard_untrusted(*db, kReadTables, kBaseSteps + kStepsPerByte * bytes)) return fail(unsafe_package());
  // An older package is migrated in the copy; a missing database reads as an empty project.
  if (!images::bring_project_db_up_to_date(*db)) return fail(unsafe_package());
  out.project->db = std::move(*db);
  out.project->folder = folder;
  out.project->name = std::move(meta.name);
  out.project->task = std::move(meta.task);
  return out;
}

// One package image with its work, as read from the package.
struct PackageRow {
  int64_t id = 0;
  std::string path;
  std::string status;
  std::string hash;
  uint32_t width = 0, height = 0;
  std::vector<annotations::Annotation> annotations;
  bool untouched() const { return status == "todo" && annotations.empty(); }
  std::optional<fs::path> new_file;  // set when it is to be added as a new image
};

std::optional<PackageMeta> read_meta_file(const fs::path& folder) {
  auto text = read_file(folder / kPackageFile);
  if (!text) return std::nullopt;
  return read_package_meta(*text);
}

// The project image a package image belongs to: its recorded target when that is the same
// picture (or no longer exists), else the image of equal content.
Result<std::optional<int64_t>> find_target(support::Db& db, const PackageRow& row,
                                           const std::unordered_map<int64_t, int64_t>& recorded,
                                           support::StmtCache& cache) {
  const bool hash_ok = images::is_content_hash(row.hash);
  if (auto it = recorded.find(row.id); it != recorded.end()) {
    auto target_hash = TRY(image_hash(db, it->second, &cache));
    if (!target_hash) return std::optional<int64_t>(it->second);
    // An edited map must not steer the work onto a project image that was never in the package.
    if (hash_ok && *target_hash == row.hash) return std::optional<int64_t>(it->second);
  }
  if (!hash_ok) return std::optional<int64_t>{};
  return find_image_by_hash(db, row.hash, &cache);
}

bool is_status(std::string_view s) { return s == "todo" || s == "labeled" || s == "reviewed" || s == "skipped"; }

// Why a package image cannot be taken over, found before anything is written; none when it can.
std::optional<std::string> check_row(const PackageRow& row, const std::unordered_map<int64_t, std::string>& bad_labels) {
  if (!is_status(row.status)) return i18n::tr("不支持的状态：{status}", {{"status", row.status}});
  for (const auto& a : row.annotations) {
    if (a.label_id)
      if (auto it = bad_labels.find(*a.label_id); it != bad_labels.end()) return it->second;
    if (auto v = annotations::validate_annotation(a, row.width, row.height); !v) return localize_error(v.error());
  }
  return std::nullopt;
}

// Everything the merge takes over, decided and written inside one transaction: a save another
// window makes meanwhile waits, or it came first and is found here as a conflict.
struct Apply {
  const MergeOptions& options;
  const std::vector<PackageRow>& rows;
  const std::vector<annotations::LabelInfo>& package_labels;
  const LabelNames& package_names;
  const std::unordered_map<int64_t, int64_t>& recorded;
  int64_t created_at;
  MergeResult& result;
  support::StmtCache& cache;  // of the project's connection

  Status operator()(support::Db& db, const images::ImportOutcome* imported) {
    const LabelIds project_ids = TRY(sync_labels_locked(db, package_labels, result.labels_added));
    LabelNames project_names;
    for (const auto& [name, id] : project_ids) project_names.emplace(id, name);
    std::unordered_set<int64_t> claimed;
    for (const auto& row : rows) {
      if (row.new_file) {
        if (!imported) continue;
        auto it = imported->ids.find(*row.new_file);
        // Content the project has already (the package's stored hash said otherwise) is not added.
        if (it == imported->ids.end() || !imported->added_ids.contains(it->second) ||
            !claimed.insert(it->second).second)
          continue;
        auto carried = map_package_annotations(row.annotations, package_names, project_ids);
        if (!carried.empty() && !TRY(write(db, row, it->second, carried, false))) continue;
        if (row.status != "todo") TRY(annotations::change_image_status_locked(db, it->second, row.status, &cache));
        ++result.added;
        continue;
      }
      auto target = TRY(find_target(db, row, recorded, cache));
      if (!target) continue;
      if (!TRY(image_exists(db, *target, &cache))) {
        ++result.missing;
        continue;
      }
      if (row.untouched()) {
        ++result.unchanged;
        continue;
      }
      auto ours = TRY(annotations::read_image_annotations_locked(db, *target, &cache));
      if (annotation_signatures(row.annotations, package_names) ==
              annotation_signatures(ours.annotations, project_names) &&
          row.status == ours.status) {
        ++result.unchanged;
        continue;
      }
      // A project image without annotations never conflicts, whatever createdAt says.
      const auto changed = TRY(latest_annotation_update(db, *target, &cache));
      if (changed && *changed > created_at && !options.overwrite) {
        result.conflicts.push_back(*target);
        continue;
      }
      auto carried = map_package_annotations(row.annotations, package_names, project_ids);
      if (!TRY(write(db, row, *target, carried, true))) continue;
      if (row.status != "todo") TRY(annotations::change_image_status_locked(db, *target, row.status, &cache));
      ++result.updated;
    }
    TRY(db.execute("UPDATE packages SET merged_at = ?2 WHERE dir = ?1", options.dir,
                   static_cast<int64_t>(unix_now_secs())));
    return {};
  }

  // False when the project image refuses the annotations (its size is not the package's): that
  // image is skipped and named, the rest goes on; a database failure ends the whole merge.
  Result<bool> write(support::Db& db, const PackageRow& row, int64_t target,
                     const std::vector<annotations::Annotation>& list, bool replace_empty) {
    if (!replace_empty && list.empty()) return true;
    auto r = annotations::replace_annotations_in_transaction(db, target, list, &cache);
    if (r) return true;
    if (r.error().kind != ErrorKind::Message) return fail(std::move(r.error()));
    result.skipped.push_back({sanitize_utf8(row.path), localize_error(r.error())});
    return false;
  }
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
  auto opened = TRY(open_package(project.folder, dir));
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

  // Everything of the package is read and checked first; a read that runs out of its budget ends
  // the merge before anything was written.
  auto exhausted = [&](AppError e) {
    return support::work_exhausted(package.db)
               ? AppError::message(i18n::translate("这个包的数据库读取量超出上限，不能合并"))
               : std::move(e);
  };
  if (project.task == "pose") {
    auto ours = TRY(annotations::load_keypoint_template(project));
    std::optional<annotations::Template> stored;
    {
      auto [lock, db] = package.lock();
      auto read = annotations::read_stored_keypoint_template(db);
      if (!read) return fail(exhausted(std::move(read.error())));
      stored = std::move(*read);
    }
    // Nothing is written to the package, not even the built-in template it would get on opening.
    const annotations::Template theirs = stored ? std::move(*stored) : annotations::builtin_template();
    if (ours.points.size() != theirs.points.size())
      return fail(AppError::message(i18n::translate("包里的关键点模板点数和当前项目不一样，不能合并")));
  }
  auto labels_read = annotations::read_labels(package);
  if (!labels_read) return fail(exhausted(std::move(labels_read.error())));
  std::vector<annotations::LabelInfo> package_labels;
  std::unordered_map<int64_t, std::string> bad_labels;  // label id -> why it cannot be made
  LabelNames package_names;
  for (auto& l : *labels_read) {
    // A name the project could not hold makes the images that use it unusable, not the merge.
    auto valid = annotations::validate_label_name(l.name);
    if (!valid) {
      package_names.emplace(l.id, l.name);
      bad_labels.emplace(l.id, localize_error(valid.error()));
      continue;
    }
    l.name = std::move(*valid);
    package_names.emplace(l.id, l.name);
    package_labels.push_back(std::move(l));
  }

  std::vector<PackageRow> rows;
  {
    auto [lock, db] = package.lock();
    auto st = db.prepare("SELECT id, path, status, hash, width, height FROM images ORDER BY id");
    if (!st) return fail(exhausted(std::move(st.error())));
    for (;;) {
      auto more = st->step();
      if (!more) return fail(exhausted(std::move(more.error())));
      if (!*more) break;
      auto dim = [&](int c) {
        int64_t v = st->col<int64_t>(c);
        return v < 0 || v > UINT32_MAX ? 0u : static_cast<uint32_t>(v);
      };
      rows.push_back({st->col<int64_t>(0), st->col<std::string>(1), st->col<std::string>(2),
                      st->col<std::string>(3), dim(4), dim(5), {}, std::nullopt});
    }
  }
  // Declared after `opened`: the package's statements are finalized before its connection closes.
  support::StmtCache package_statements, project_statements;
  std::vector<PackageRow> good;
  std::vector<fs::path> new_files;
  {
    // Which images are new is decided again inside the transaction; this only picks the files.
    for (auto& row : rows) {
      {
        auto [lock, db] = package.lock();
        auto read = annotations::read_image_annotations_locked(db, row.id, &package_statements);
        if (!read && support::work_exhausted(db)) return fail(exhausted(std::move(read.error())));
        if (!read) {
          result.skipped.push_back({sanitize_utf8(row.path), localize_error(read.error())});
          continue;
        }
        row.annotations = std::move(read->annotations);
      }
      if (auto why = check_row(row, bad_labels)) {
        result.skipped.push_back({sanitize_utf8(row.path), std::move(*why)});
        continue;
      }
      if (options.import_new && !row.untouched()) {
        std::optional<int64_t> target;
        {
          auto [lock, db] = project.lock();
          target = TRY(find_target(db, row, recorded, project_statements));
        }
        if (!target) {
          row.new_file = resolve_package_image_path(dir, row.path);
          if (row.new_file) new_files.push_back(*row.new_file);
        }
      }
      good.push_back(std::move(row));
    }
  }

  Apply apply{options, good, package_labels, package_names, recorded, created_at, result, project_statements};
  if (new_files.empty()) {
    auto [lock, db] = project.lock();
    auto tx = TRY(support::Transaction::begin(db));
    TRY(apply(db, nullptr));
    TRY(tx.commit());
  } else {
    // The new images' rows and files come with the rest or not at all: the import's own
    // transaction carries the whole merge, and its copies reach images/ only after the commit.
    TRY(images::add_image_files(project, new_files, true, std::nullopt, {}, nullptr,
                                [&](support::Db& db, const images::ImportOutcome& o) { return apply(db, &o); }));
  }
  return result;
}

}  // namespace tagloom::packages
