#include "packages/split.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "annotations/keypoints.hpp"
#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "images/project_dir.hpp"
#include "images/screen.hpp"
#include "images/summary.hpp"
#include "images/thumbnail.hpp"
#include "packages/shared.hpp"
#include "support/folder_lock.hpp"
#include "support/fs_util.hpp"
#include "support/blake3.hpp"
#include "support/json_decode.hpp"
#include "support/random.hpp"
#include "support/stmt_cache.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace tagloom::packages {

namespace fs = std::filesystem;
using support::ArgDecode;
using support::invalid_type;

std::expected<SplitOptions, std::string> read_split_options(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SplitOptions"));
  SplitOptions o;
  auto missing = [](const char* key) { return std::string("missing field `") + key + "`"; };
  auto take = [&v]<class T>(const char* key, T& into) -> std::expected<bool, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return false;
    auto r = ArgDecode<T>::decode(*it);
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return true;
  };
  for (auto [key, into] : {std::pair<const char*, std::string*>{"outDir", &o.out_dir}, {"scope", &o.scope}}) {
    auto r = take(key, *into);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(missing(key));
  }
  auto names = take("assignees", o.assignees);
  if (!names) return std::unexpected(names.error());
  if (!*names) return std::unexpected(missing("assignees"));
  if (auto r = take("withAnnotations", o.with_annotations); !r) return std::unexpected(r.error());
  if (auto it = v.find("anonymize"); it != v.end()) {
    auto r = evaltools::parse_anonymize_options(*it);
    if (!r) return std::unexpected(r.error());
    o.anonymize = std::move(*r);
  }
  return o;
}

namespace {

struct SourceRow {
  int64_t id = 0;
  std::string path;
  std::string status;
  std::string hash;
  uint32_t width = 0, height = 0;
};

std::string split_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m%d_%H%M", &local);
  return buf;
}

Result<std::vector<SourceRow>> select_rows(state::Project& project, const std::string& scope) {
  // Fixed texts only: the scope chooses a condition, it never becomes part of the statement.
  const char* condition = scope == "todo"         ? "status = 'todo'"
                          : scope == "unreviewed" ? "status IN ('todo', 'labeled')"
                                                  : "status != 'skipped'";
  auto [lock, db] = project.lock();
  auto st =
      TRY(db.prepare(std::string("SELECT id, path, status, hash, width, height FROM images WHERE ") + condition +
                     " ORDER BY id"));
  std::vector<SourceRow> rows;
  while (TRY(st.step()))
    rows.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<std::string>(3),
                    static_cast<uint32_t>(st.col<int64_t>(4)), static_cast<uint32_t>(st.col<int64_t>(5))});
  return rows;
}

Status mask_package(state::Project& source, state::Project& package, const PackageMeta& meta,
                    const std::string& who, const SplitOptions& options, const runtime::Runtime* rt,
                    const LogLine& log) {
  std::vector<std::pair<fs::path, int64_t>> entries;
  std::vector<std::string> hashes;
  {
    auto [lock, db] = package.lock();
    auto st = TRY(db.prepare("SELECT path, hash FROM images WHERE id = ?1"));
    std::unordered_map<int64_t, bool> taken;
    for (const auto& [package_id, source_id] : meta.map) {
      if (!taken.emplace(package_id, true).second) continue;
      st.reset();
      TRY(st.bind(1, package_id));
      if (!TRY(st.step())) return fail(AppError::database("Query returned no rows"));
      auto file = resolve_package_image_path(package.folder, st.col<std::string>(0));
      if (!file) return fail(AppError::io("image file outside the package: " + st.col<std::string>(0)));
      entries.emplace_back(std::move(*file), source_id);
      hashes.push_back(st.col<std::string>(1));
    }
  }
  if (log) log(i18n::tr("给「{who}」的包打码…", {{"who", who}}));
  if (!rt) return fail(AppError::framework("state not managed: tloom_lib::runtime::Runtime"));
  TRY(evaltools::anonymize_images(source, *rt, entries, *options.anonymize, log, {}));
  // The cached thumbnails and renditions still show the faces; they are made again from the masked copies.
  for (const auto& h : hashes) images::remove_cached_renditions(package.folder, h);
  return {};
}

// One picture of the selection as copied into the package being built.
struct PictureCopy {
  std::string name;  // in the package's images/
  std::string hash;  // of the copy's bytes
  uint32_t width = 0, height = 0;
  bool ok = false;
};

Result<std::string> read_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno));
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t len = 0;
  while (len < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + len, bytes.size() - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io_errno(errno));
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  bytes.resize(len);
  return bytes;
}

// Copies the picture into the package and describes the copy: its hash from its own bytes, so the
// row says what the package holds even if the original changed since its import. Content the
// source knows takes the source's size and cached thumbnail; anything else is decoded.
Status copy_picture(const fs::path& from, const fs::path& package_dir, PictureCopy& copy,
                    const images::KnownContents& known) {
  const fs::path to = package_dir / "images" / copy.name;
  int fd = TRY(copy_to_new_file(from, to));
  auto bytes = read_fd(fd);
  ::close(fd);
  auto described = [&]() -> Status {
    if (!bytes) return fail(std::move(bytes.error()));
    copy.hash = content_hash(*bytes);
    const fs::path thumb = images::build_thumb_path(package_dir, copy.hash);
    if (auto it = known.sizes.find(copy.hash); it != known.sizes.end()) {
      // A cached thumbnail is only ever replaced through a rename or removed, never written in
      // place, so the package may share the source's file; a copy where it cannot (another file
      // system). The package folder is not in use until it is finished: no temporary is needed.
      const fs::path theirs = images::build_thumb_path(known.project_dir, copy.hash);
      struct stat st;
      bool shared = ::lstat(theirs.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::link(theirs.c_str(), thumb.c_str()) == 0;
      if (!shared)
        if (auto t = copy_to_new_file(theirs, thumb)) {
          ::close(*t);
          shared = true;
        }
      if (shared) {
        copy.width = it->second.first;
        copy.height = it->second.second;
        return {};
      }
    }
    auto d = TRY(images::decode_image(*bytes, from, images::thumbnail_decode_options()));
    copy.width = d.width;
    copy.height = d.height;
    struct stat st;
    if (::stat(thumb.c_str(), &st) != 0) TRY(images::make_thumbnail(std::move(d.image), d.width, d.height, thumb));
    return {};
  }();
  if (!described) {
    ::unlink(to.c_str());
    return described;
  }
  copy.ok = true;
  return {};
}

constexpr std::string_view kBuildPrefix = ".tagloom-split-";

// A package folder while it is made: it lives under a hidden folder of the output folder and
// moves to its own name only once it is finished, so a split that is killed leaves nothing that
// looks like a package. Removed with all it holds unless it was finished; one a killed split left
// is removed by the next split into the same folder (the lock tells it from one still being made).
class PackageBuild {
 public:
  static Result<PackageBuild> begin(const fs::path& out_dir) {
    PackageBuild b;
    b.hidden_ = out_dir / (std::string(kBuildPrefix) + TRY(random_hex(8)));
    // The output folder's lock: no split sees a build folder before its own lock is on it.
    FolderLock guard(out_dir, false);
    if (::mkdir(b.hidden_.c_str(), 0700) != 0) {
      b.hidden_.clear();
      return fail(AppError::io_errno(errno));
    }
    b.lock_.emplace(b.hidden_, false);
    return b;
  }
  static void remove_left_over(const fs::path& out_dir) {
    FolderLock guard(out_dir, false);
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& e : fs::directory_iterator(out_dir, ec))
      if (e.path().filename().string().starts_with(kBuildPrefix) && e.is_directory(ec) &&
          FolderLock(e.path(), true).held())
        stale.push_back(e.path());
    for (const auto& p : stale) fs::remove_all(p, ec);
  }
  PackageBuild(PackageBuild&& o) noexcept : hidden_(std::exchange(o.hidden_, {})), lock_(std::move(o.lock_)) {
    o.lock_.reset();
  }
  PackageBuild& operator=(PackageBuild&&) = delete;
  ~PackageBuild() {
    std::error_code ec;
    if (!hidden_.empty()) fs::remove_all(hidden_, ec);
  }
  const fs::path& parent() const { return hidden_; }
  // Moves the finished folder (closed by then) to `final`, an empty or missing folder.
  Status finish(const fs::path& built, const fs::path& final) {
    if (::rename(built.c_str(), final.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST)
        return fail(AppError::message(i18n::tr("文件夹已存在且不为空：{path}", {{"path", path_text(final)}})));
      return fail(AppError::io_errno(errno));
    }
    ::rmdir(hidden_.c_str());
    hidden_.clear();
    return {};
  }

 private:
  PackageBuild() = default;
  fs::path hidden_;
  std::optional<FolderLock> lock_;
};

}  // namespace

Result<std::vector<PackageInfo>> split_into_packages(state::Project& project, const SplitOptions& options,
                                                     const runtime::Runtime* rt, const LogLine& log,
                                                     const SplitProgress& progress) {
  std::vector<std::string> names;
  for (const auto& a : options.assignees) {
    std::string trimmed(trim_unicode(a));
    if (!trimmed.empty()) names.push_back(std::move(trimmed));
  }
  if (names.empty()) return fail(AppError::message(i18n::translate("至少填一个标注人")));
  const size_t n = names.size();

  auto rows = TRY(select_rows(project, options.scope));
  const size_t k = rows.size();
  if (k == 0) return fail(AppError::message(i18n::translate("没有符合条件的图片")));
  if (k < n)
    return fail(AppError::message(
        i18n::tr("只有 {n} 张图，分不成 {k} 个包", {{"n", std::to_string(k)}, {"k", std::to_string(n)}})));

  const fs::path out_dir(options.out_dir);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail(AppError::io_code(ec));
  PackageBuild::remove_left_over(out_dir);

  // Unwrapped by hand: GCC 12 misreads the statement expression here (-Wfree-nonheap-object).
  auto source_labels = read_label_names(project);
  if (!source_labels) return fail(std::move(source_labels.error()));
  const LabelNames& source_names = *source_labels;
  auto report = [&](uint64_t done) {
    if (progress) progress(done, k);
  };
  report(0);
  uint64_t done = 0;
  const std::string stamp = split_stamp();

  // A package image has its source's content, so its thumbnail is copied, not decoded again.
  images::KnownContents known{project.folder, {}};
  for (const auto& row : rows)
    if (images::is_content_hash(row.hash) && row.width > 0 && row.height > 0)
      known.sizes.emplace(row.hash, std::pair{row.width, row.height});

  // Packages are made side by side, each under its own hidden folder, then finished one after
  // the other in order: masking, package file, name, row. A failure finishes none after it, so
  // what stays is what a package-by-package split would have left.
  struct Built {
    PackageBuild build;
    std::shared_ptr<state::Project> package;
    fs::path final_dir;
    PackageMeta meta;
  };
  std::mutex progress_mu;
  auto count_one = [&] {
    std::lock_guard guard(progress_mu);
    if (++done % 10 == 0) report(done);
  };
  auto make = [&](size_t i) -> Result<Built> {
    const std::string& who = names[i - 1];
    const size_t begin = (i - 1) * k / n, end = i * k / n;
    const std::string folder_name = images::sanitize_file_name(project.name + "_" + i18n::translate("分包") +
                                                               std::to_string(i) + "_" + who + "_" + stamp);
    {
      // Refused before any copy, as making the folder in place would refuse it.
      const fs::path final = out_dir / std::string(trim_unicode(folder_name));
      std::error_code e;
      if (fs::exists(final, e) && !fs::is_empty(final, e))
        return fail(AppError::message(i18n::tr("文件夹已存在且不为空：{path}", {{"path", path_text(final)}})));
    }
    auto build = TRY(PackageBuild::begin(out_dir));
    auto package = TRY(images::create_project_dir(build.parent(), folder_name, project.task));
    const fs::path final_dir = out_dir / package->folder.filename();
    {
      // A package only counts once it is finished: no sync per image, the WAL keeps it whole.
      auto [lock, db] = package->lock();
      TRY(db.exec_batch("PRAGMA synchronous = NORMAL"));
    }

    std::vector<std::string> unused;
    auto synced = sync_labels_by_name(*package, project, unused);
    if (!synced) return fail(std::move(synced.error()));
    const LabelIds& package_ids = *synced;
    if (project.task == "pose")
      TRY(annotations::replace_keypoint_template(*package,
                                                 TRY(annotations::load_keypoint_template(project))));

    // Names are given in row order as an import of the same files would give them; a row whose
    // stored hash repeats an earlier one's is the same content and gets no copy of its own.
    std::vector<PictureCopy> copies(end - begin);
    std::vector<fs::path> files(end - begin);
    {
      std::unordered_set<std::string> names_used;
      std::unordered_set<std::string> hashes_seen;
      const fs::path images_dir = package->folder / "images";
      for (size_t r = begin; r < end; ++r) {
        files[r - begin] = images::resolve_stored_path(project.folder, rows[r].path);
        if (images::is_content_hash(rows[r].hash) && !hashes_seen.insert(rows[r].hash).second) continue;
        auto name = images::choose_copy_name(images_dir, files[r - begin],
                                             [&](const std::string& c) { return names_used.contains(c); });
        names_used.insert(name);
        copies[r - begin].name = std::move(name);
      }
    }
    tbb::parallel_for(size_t(0), copies.size(), [&](size_t c) {
      if (copies[c].name.empty()) return;
      try {
        (void)copy_picture(files[c], package->folder, copies[c], known);
      } catch (const std::exception&) {
        copies[c].ok = false;
      }
    });

    PackageMeta meta;
    meta.source = project.name;
    meta.assignee = who;
    std::vector<std::optional<int64_t>> package_row(end - begin);
    {
      auto [lock, db] = package->lock();
      auto tx = TRY(support::Transaction::begin(db));
      auto insert = TRY(db.prepare(
          "INSERT INTO images (path, width, height, hash, created_at, batch) VALUES (?1, ?2, ?3, ?4, ?5, 1)"));
      const int64_t now = static_cast<int64_t>(unix_now_secs());
      std::unordered_map<std::string, int64_t> by_hash;
      std::unordered_map<std::string, size_t> by_stored_hash;  // stored hash -> the row that has the copy
      for (size_t c = 0; c < copies.size(); ++c) {
        const auto& row = rows[begin + c];
        if (copies[c].name.empty()) {
          if (auto it = by_stored_hash.find(row.hash); it != by_stored_hash.end()) package_row[c] = package_row[it->second];
          continue;
        }
        if (images::is_content_hash(row.hash)) by_stored_hash.emplace(row.hash, c);
        const auto& copy = copies[c];
        if (!copy.ok) continue;
        if (auto it = by_hash.find(copy.hash); it != by_hash.end()) {
          // Two files found to hold the same bytes: one row, as an import keeps it.
          ::unlink((package->folder / "images" / copy.name).c_str());
          package_row[c] = it->second;
          continue;
        }
        insert.reset();
        TRY(insert.bind_all("images/" + copy.name, copy.width, copy.height, copy.hash, now));
        TRY(insert.run());
        package_row[c] = db.last_insert_rowid();
        by_hash.emplace(copy.hash, *package_row[c]);
      }
      TRY(tx.commit());
    }

    // The source's work, read in one go under its lock, so a status changed meanwhile travels
    // with the annotations it belongs to.
    std::vector<std::optional<annotations::ImageAnnotations>> work(end - begin);
    if (options.with_annotations) {
      auto [lock, db] = project.lock();
      support::StmtCache statements;
      for (size_t c = 0; c < copies.size(); ++c)
        if (package_row[c]) work[c] = TRY(annotations::read_image_annotations_locked(db, rows[begin + c].id, &statements));
    }
    {
      auto [lock, db] = package->lock();
      support::StmtCache statements;
      auto tx = TRY(support::Transaction::begin(db));
      for (size_t c = 0; c < copies.size(); ++c) {
        if (!package_row[c]) continue;
        const int64_t p = *package_row[c];
        meta.map.emplace_back(p, rows[begin + c].id);
        if (work[c]) {
          auto carried = map_package_annotations(work[c]->annotations, source_names, package_ids);
          if (!carried.empty()) TRY(annotations::replace_annotations_in_transaction(db, p, carried, &statements));
          // Set whatever it is: saving the annotations would turn pre-labels of a "todo" image into
          // "labeled" work, which a merge of the untouched package would then bring back.
          if (!carried.empty() || work[c]->status != "todo")
            TRY(annotations::change_image_status_locked(db, p, work[c]->status, &statements));
        }
        count_one();
      }
      TRY(tx.commit());
    }

    return Built{std::move(build), std::move(package), final_dir, std::move(meta)};
  };
  std::vector<std::optional<Result<Built>>> built(n);
  // An exception reaches the caller as it did from a package made on this thread.
  tbb::parallel_for(size_t(1), n + 1, [&](size_t i) { built[i - 1].emplace(make(i)); });

  std::vector<PackageInfo> reply;
  for (size_t i = 1; i <= n; ++i) {
    const std::string& who = names[i - 1];
    auto& made = *built[i - 1];
    if (!made) return fail(std::move(made.error()));
    auto& [build, package, final_dir, meta] = *made;
    if (options.anonymize) TRY(mask_package(project, *package, meta, who, options, rt, log));

    meta.created_at = static_cast<int64_t>(unix_now_secs());
    TRY(write_file_atomic(package->folder / kPackageFile, write_package_meta(meta)));
    const fs::path built_dir = package->folder;
    package.reset();  // closed, so nothing of it is open under the hidden name
    TRY(build.finish(built_dir, final_dir));
    PackageInfo info;
    info.name = final_dir.filename().string();
    info.assignee = who;
    info.dir = path_text(final_dir);
    info.images = static_cast<int64_t>(meta.map.size());
    info.created_at = meta.created_at;
    {
      auto [lock, db] = project.lock();
      TRY(db.execute(
          "INSERT INTO packages (name, assignee, dir, images, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          info.name, info.assignee, info.dir, info.images, info.created_at));
      info.id = db.last_insert_rowid();
    }
    reply.push_back(std::move(info));
  }
  report(k);
  return reply;
}

}  // namespace tagloom::packages
