#include "images/import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "dataset_import/image_files.hpp"
#include "i18n/translate.hpp"
#include "images/decode.hpp"
#include "images/thumbnail.hpp"
#include "lib/progress.hpp"
#include "support/blake3.hpp"
#include "support/folder_lock.hpp"
#include "support/fs_util.hpp"
#include "support/random.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace tagloom::images {

json import_result_json(const ImportResult& r) {
  json j = json::object();
  j["added"] = r.added;
  j["duplicated"] = r.duplicated;
  j["failed"] = r.failed;
  return j;
}

namespace {

Status write_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// `stage`, when given, receives the very bytes that were hashed and decoded: the copy a row
// describes is the file as it was read, even if the original changes meanwhile.
Result<ScannedImage> scan_file(const fs::path& project_dir, const fs::path& path, const fs::path* stage,
                               const KnownContents* known = nullptr) {
  std::string bytes = TRY(read_file(path));
  ScannedImage s;
  s.path = path;
  s.hash = content_hash(bytes);
  if (known) {
    // The same bytes were decoded once already; a failed copy falls back to decoding.
    if (auto it = known->sizes.find(s.hash); it != known->sizes.end()) {
      fs::path thumb = build_thumb_path(project_dir, s.hash);
      struct stat st;
      if (::stat(thumb.c_str(), &st) == 0 || copy_thumbnail(build_thumb_path(known->project_dir, s.hash), thumb)) {
        if (stage) TRY(write_new(*stage, bytes));
        s.width = it->second.first;
        s.height = it->second.second;
        return s;
      }
    }
  }
  auto d = TRY(decode_image(bytes, path, thumbnail_decode_options()));
  if (stage) TRY(write_new(*stage, bytes));
  bytes = {};
  s.width = d.width;
  s.height = d.height;
  fs::path thumb = build_thumb_path(project_dir, s.hash);
  struct stat st;
  if (::stat(thumb.c_str(), &st) != 0) TRY(make_thumbnail(std::move(d.image), d.width, d.height, thumb));
  return s;
}

}  // namespace

Result<ScannedImage> scan_image_file(const fs::path& project_dir, const fs::path& path) {
  return scan_file(project_dir, path, nullptr);
}

std::string choose_copy_name(const fs::path& folder, const fs::path& file_name,
                             const std::function<bool(const std::string&)>& taken) {
  const std::string name = file_name.filename().native();
  auto ext_view = dataset_import::name_extension(name);
  std::string stem = ext_view ? name.substr(0, name.size() - ext_view->size() - 1) : name;
  if (stem.empty() || !is_valid_utf8(stem)) stem = "image";
  std::string ext = ext_view && is_valid_utf8(*ext_view) ? ascii_lower(*ext_view) : "jpg";
  auto in_use = [&](const std::string& candidate) {
    struct stat st;
    if (::lstat((folder / candidate).c_str(), &st) == 0) return true;
    return taken && taken(candidate);
  };
  std::string candidate = stem + "." + ext;
  for (uint64_t n = 1; in_use(candidate); ++n) candidate = stem + "_" + std::to_string(n) + "." + ext;
  return candidate;
}

std::string reference_path(const fs::path& project_dir, const fs::path& file) {
  std::error_code ec;
  fs::path f = fs::canonical(file, ec);
  if (ec) f = file;
  fs::path root = fs::canonical(project_dir, ec);
  if (ec) root = project_dir;
  if (f.is_absolute() && root.is_absolute() && path_is_within(root, f) && f != root)
    return f.lexically_relative(root).native();
  // Outside the project a reference is absolute: a relative one would later resolve against the
  // project folder and name another file.
  fs::path a = fs::absolute(file, ec);
  return (ec ? file : a).lexically_normal().native();
}

namespace {

std::string failure_text(const fs::path& path, const AppError& e) {
  // Fixed parts stay in Chinese whatever the window's language.
  return sanitize_utf8(path.native()) + "：" + format_error(e);
}

bool is_unique_violation(support::Db& db) {
  return sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_UNIQUE ||
         sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// Moves a file to a name that must not exist yet.
bool move_new(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// An exclusive flock on `path`'s file, or -1 when another open file holds one (or it cannot be
// opened). The kernel drops it when the holder dies, whatever pid a later process gets.
int try_lock_file(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

constexpr const char* kStagingLockName = ".lock";

// One import's copies before their rows are committed: "parts/<n>" while read, moved up to the
// copy's final name once it has one. Its lock file is held for the import's life; the folder is
// removed with all it holds when the import ends, unless a committed copy could not be moved.
class StagingFolder {
 public:
  static Result<StagingFolder> make(const fs::path& project_dir) {
    fs::path root = project_dir / kImportStagingDir;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(AppError::io_code(ec));
    std::string tag = TRY(random_hex(8));
    FolderLock guard(root);
    StagingFolder staged(root / tag);
    if (::mkdir(staged.dir_.c_str(), 0700) != 0) {
      staged.dir_.clear();
      return fail(AppError::io_errno(errno));
    }
    staged.lock_fd_ = try_lock_file(staged.dir_ / kStagingLockName, O_CREAT | O_EXCL);
    if (staged.lock_fd_ < 0) return fail(AppError::io_errno(errno));
    if (::mkdir((staged.dir_ / "parts").c_str(), 0700) != 0) return fail(AppError::io_errno(errno));
    return staged;
  }
  StagingFolder(StagingFolder&& o) noexcept
      : dir_(std::exchange(o.dir_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)), keep_(o.keep_) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (!dir_.empty() && !keep_) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  fs::path part(size_t i) const { return dir_ / "parts" / std::to_string(i); }
  // `name` is the copy's path under images/: a file name, or a folder's name and a file name.
  Status name_part(size_t i, const std::string& name) {
    if (auto slash = name.find('/'); slash != std::string::npos)
      if (::mkdir((dir_ / name.substr(0, slash)).c_str(), 0700) != 0 && errno != EEXIST)
        return fail(AppError::io_errno(errno));
    if (!move_new(part(i), dir_ / name)) return fail(AppError::io_errno(errno));
    return {};
  }
  // After the commit: each named copy moves into `images_dir`.
  void place(const std::vector<std::string>& names, const fs::path& images_dir) {
    for (auto& n : names) {
      if (auto slash = n.find('/'); slash != std::string::npos)
        (void)::mkdir((images_dir / n.substr(0, slash)).c_str(), 0755);
      if (!move_new(dir_ / n, images_dir / n)) keep_ = true;  // the next opening tries again
    }
  }

 private:
  explicit StagingFolder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  int lock_fd_ = -1;
  bool keep_ = false;
};

}  // namespace

Result<ImportOutcome> add_image_files(state::Project& project, const std::vector<fs::path>& files, bool copy,
                                      std::optional<int64_t> batch, const ImportProgress& progress,
                                      const KnownContents* known, const ImportInTransaction& in_transaction,
                                      const std::string& copy_folder) {
  if (!copy_folder.empty() && (copy_folder.find('/') != std::string::npos || copy_folder.starts_with('.') ||
                               copy_folder == "parts"))
    return fail(AppError::io("not a folder name of images/: " + copy_folder));
  const uint64_t total = files.size();
  auto report = [&](uint64_t done) {
    if (progress) progress(done, total);
  };
  report(0);

  const fs::path project_dir = project.folder;
  // Copies are written into a folder of their own and move into images/ only once their rows are
  // committed; the folder goes when this call ends, and a crash leaves it to the next opening.
  std::optional<StagingFolder> staging;
  if (copy) staging.emplace(TRY(StagingFolder::make(project_dir)));

  std::vector<std::optional<Result<ScannedImage>>> outcomes(files.size());
  std::atomic<uint64_t> done{0};
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    try {
      if (!copy && !is_valid_utf8(reference_path(project_dir, files[i]))) {
        // Such a name could be stored only with replacement characters, which would never find the file again.
        outcomes[i] = Result<ScannedImage>(fail(AppError::io("the file name is not valid UTF-8")));
      } else {
        fs::path stage = copy ? staging->part(i) : fs::path();
        outcomes[i] = scan_file(project_dir, files[i], copy ? &stage : nullptr, known);
      }
    } catch (const std::bad_alloc&) {
      outcomes[i] = Result<ScannedImage>(fail(AppError::image("out of memory")));
    } catch (const std::exception& e) {
      outcomes[i] = Result<ScannedImage>(fail(AppError::image(e.what())));
    }
    report(done.fetch_add(1) + 1);
  });

  ImportOutcome out;
  auto l = project.lock();
  support::Db& db = l.db;
  auto tx = TRY(support::Transaction::begin(db));
  auto by_hash = TRY(db.prepare("SELECT id FROM images WHERE hash = ?1 LIMIT 1"));
  auto by_path = TRY(db.prepare("SELECT 1 FROM images WHERE path = ?1 LIMIT 1"));
  auto insert = TRY(db.prepare(
      "INSERT INTO images (path, width, height, hash, created_at, batch, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  const int64_t now = int64_t(unix_now_secs());
  const int64_t batch_no =
      batch ? *batch : TRY(db.query_value<int64_t>("SELECT COALESCE(MAX(batch), 0) + 1 FROM images"));
  // Ids of deleted rows are never given out again: pictures and records cached by id stay right.
  std::optional<int64_t> first_id;
  {
    auto floor_text = TRY(db.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", kImageIdFloorKey));
    if (floor_text) {
      int64_t floor = 0;
      try {
        floor = std::stoll(*floor_text);
      } catch (...) {
      }
      int64_t max_id = TRY(db.query_value<int64_t>("SELECT COALESCE(MAX(id), 0) FROM images"));
      if (floor > max_id) first_id = floor + 1;
    }
  }

  const fs::path images_dir = project_dir / "images";
  const fs::path copy_dir = copy_folder.empty() ? images_dir : images_dir / copy_folder;
  const std::string copy_prefix = copy_folder.empty() ? std::string() : copy_folder + "/";
  std::unordered_map<std::string, int64_t> added_by_hash;
  std::set<std::string> names_used;  // copy names given out by this call
  std::vector<std::string> placed;   // those names, in the staging folder under their final name
  for (size_t i = 0; i < outcomes.size(); ++i) {
    auto& o = *outcomes[i];
    if (!o) {
      out.result.failed.push_back(failure_text(files[i], o.error()));
      continue;
    }
    const ScannedImage& s = *o;
    if (auto it = added_by_hash.find(s.hash); it != added_by_hash.end()) {
      ++out.result.duplicated;
      out.ids[s.path] = it->second;
      continue;
    }
    by_hash.reset();
    TRY(by_hash.bind(1, s.hash));
    if (TRY(by_hash.step())) {
      ++out.result.duplicated;
      out.ids[s.path] = by_hash.col<int64_t>(0);
      continue;
    }
    std::string stored;
    if (copy) {
      auto name = copy_prefix + choose_copy_name(copy_dir, s.path, [&](const std::string& candidate) {
                    if (names_used.count(copy_prefix + candidate)) return true;
                    // A row may still name a copy whose file was removed by hand.
                    // On a database failure the name counts as free: the insert then reports the failure.
                    by_path.reset();
                    if (!by_path.bind(1, "images/" + copy_prefix + candidate)) return false;
                    auto r = by_path.step();
                    return r && *r;
                  });
      TRY(staging->name_part(i, name));
      names_used.insert(name);
      placed.push_back(name);
      stored = "images/" + name;
    } else {
      stored = reference_path(project_dir, s.path);
    }
    insert.reset();
    TRY(insert.bind_all(stored, s.width, s.height, s.hash, now, batch_no, first_id));
    if (auto r = insert.run(); !r) {
      // The stored path is taken by a row of other content: the file changed since it was
      // imported. That file fails; the rest of the import goes on.
      if (!copy && is_unique_violation(db)) {
        out.result.failed.push_back(failure_text(s.path, r.error()));
        continue;
      }
      return fail(r.error());
    }
    first_id.reset();
    int64_t id = db.last_insert_rowid();
    added_by_hash.emplace(s.hash, id);
    out.ids[s.path] = id;
    out.added_ids.insert(id);
    ++out.result.added;
  }
  if (in_transaction) TRY(in_transaction(db, out));
  TRY(tx.commit());
  // Still under the project's lock, so the next import sees these files before it picks names.
  if (staging) staging->place(placed, images_dir);
  return out;
}

Result<ImportResult> add_image_batch(state::Project& project, const std::vector<fs::path>& files, bool copy,
                                     const ImportProgress& progress) {
  auto o = TRY(add_image_files(project, files, copy, std::nullopt, progress));
  return std::move(o.result);
}

Result<ImportResult> import_images_task(lib::AppHandle& app, state::Project& project,
                                        const std::vector<fs::path>& paths, bool copy) {
  auto files = dataset_import::collect_image_files(paths);
  if (files.empty()) return fail(AppError::message(i18n::translate("没有找到图片（支持 jpg、png、bmp、webp、tif）")));
  lib::ProgressEmitter emitter(app, "import-progress");
  return add_image_batch(project, files, copy, [&](uint64_t d, uint64_t t) { emitter(d, t); });
}

void finish_import_staging(state::Project& project) {
  const fs::path root = project.folder / kImportStagingDir;
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") folders.push_back(std::move(n));
  }
  ::closedir(d);
  for (auto& f : folders) {
    const fs::path dir = root / f;
    int lock_fd;
    {
      // A folder whose lock is held belongs to a running import, of this process or another one
      // that has the project open. One without a lock file was left half made.
      FolderLock guard(root);
      lock_fd = try_lock_file(dir / kStagingLockName, 0);
      if (lock_fd < 0 && errno != ENOENT) continue;
    }
    std::error_code ec;
    // Named copies of a committed import that ended before moving them: in the folder itself, or
    // one level down for copies into a folder of images/.
    std::vector<std::string> named;
    for (auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().native();
      if (entry.is_regular_file(ec)) {
        if (name != kStagingLockName) named.push_back(name);
      } else if (entry.is_directory(ec) && !entry.is_symlink(ec) && name != "parts") {  // parts/: still being read
        for (auto& inner : fs::directory_iterator(entry.path(), ec))
          if (inner.is_regular_file(ec)) named.push_back(name + "/" + inner.path().filename().native());
      }
    }
    for (auto& name : named) {
      auto l = project.lock();
      auto row = l.db.query_optional<int64_t>("SELECT 1 FROM images WHERE path = ?1", "images/" + name);
      if (!row || !*row) continue;
      if (auto slash = name.find('/'); slash != std::string::npos)
        (void)::mkdir((project.folder / "images" / name.substr(0, slash)).c_str(), 0755);
      move_new(dir / name, project.folder / "images" / name);
    }
    fs::remove_all(dir, ec);
    if (lock_fd >= 0) ::close(lock_fd);
  }
}

}  // namespace tagloom::images
