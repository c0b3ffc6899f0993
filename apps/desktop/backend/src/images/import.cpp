#include "images/import.hpp"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <unordered_map>

#include "dataset_import/image_files.hpp"
#include "i18n/translate.hpp"
#include "images/decode.hpp"
#include "images/thumbnail.hpp"
#include "lib/progress.hpp"
#include "support/blake3.hpp"
#include "support/fs_util.hpp"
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

Result<ScannedImage> scan_image_file(const fs::path& project_dir, const fs::path& path) {
  std::string bytes = TRY(read_file(path));
  ScannedImage s;
  s.path = path;
  s.hash = content_hash(bytes);
  auto d = TRY(decode_image(bytes, path, thumbnail_decode_options()));
  bytes = {};
  s.width = d.width;
  s.height = d.height;
  fs::path thumb = build_thumb_path(project_dir, s.hash);
  struct stat st;
  if (::stat(thumb.c_str(), &st) != 0) TRY(make_thumbnail(std::move(d.image), d.width, d.height, thumb));
  return s;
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
    return sanitize_utf8(f.lexically_relative(root).native());
  return sanitize_utf8(file.native());
}

namespace {

std::string failure_text(const fs::path& path, const AppError& e) {
  return sanitize_utf8(path.native()) + "：" + format_error(e);
}

bool is_unique_violation(support::Db& db) {
  return sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_UNIQUE ||
         sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace

Result<ImportOutcome> add_image_files(state::Project& project, const std::vector<fs::path>& files, bool copy,
                                      std::optional<int64_t> batch, const ImportProgress& progress) {
  const uint64_t total = files.size();
  auto report = [&](uint64_t done) {
    if (progress) progress(done, total);
  };
  report(0);

  std::vector<std::optional<Result<ScannedImage>>> outcomes(files.size());
  std::atomic<uint64_t> done{0};
  const fs::path project_dir = project.folder;
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    try {
      outcomes[i] = scan_image_file(project_dir, files[i]);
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
  std::unordered_map<std::string, int64_t> added_by_hash;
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
    std::error_code ec;
    if (copy) {
      auto name = choose_copy_name(images_dir, s.path, [&](const std::string& candidate) {
        // A row may still name a copy whose file was removed by hand.
        // On a database failure the name counts as free: the insert then reports the failure.
        by_path.reset();
        if (!by_path.bind(1, "images/" + candidate)) return false;
        auto r = by_path.step();
        return r && *r;
      });
      if (!fs::copy_file(s.path, images_dir / name, fs::copy_options::none, ec)) return fail(AppError::io_code(ec));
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
    ++out.result.added;
  }
  TRY(tx.commit());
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

}  // namespace tagloom::images
