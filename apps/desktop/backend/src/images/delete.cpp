#include "images/delete.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "images/import.hpp"
#include "images/summary.hpp"
#include "images/screen.hpp"
#include "images/thumbnail.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"

namespace tagloom::images {

std::chrono::milliseconds file_removal_pause{0};

Status delete_owned_file(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(AppError::io_errno(EISDIR));
  if (::unlink(path.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

namespace {
struct Row {
  int64_t id;
  std::string path;
  std::string hash;
};

Status read_rows(support::Stmt& st, std::vector<Row>& rows) {
  while (TRY(st.step())) rows.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2)});
  return {};
}

// The file of an owned stored path, when it really lies inside the project's images folder
// (a stored path with ".." or a link inside images/ must not reach anything else).
std::optional<std::filesystem::path> owned_file(const std::filesystem::path& project_dir, const std::string& stored) {
  if (stored.rfind("images/", 0) != 0) return std::nullopt;
  std::error_code ec;
  auto root = std::filesystem::canonical(project_dir / "images", ec);
  if (ec) return std::nullopt;
  auto file = std::filesystem::canonical(project_dir / stored, ec);
  if (ec || file == root || !path_is_within(root, file)) return std::nullopt;
  return file;
}

// Removes the owned file of a deleted row unless `keep_file`, and its renditions once no row shows
// that content.
Status remove_files_of(state::Project& project, support::Stmt& still_used, const Row& r, bool keep_file = false) {
  if (!keep_file)
    if (auto f = owned_file(project.folder, r.path)) (void)delete_owned_file(*f);
  still_used.reset();
  TRY(still_used.bind(1, r.hash));
  if (!TRY(still_used.step())) remove_cached_renditions(project.folder, r.hash);
  return {};
}
}  // namespace

Result<int64_t> delete_images_task(state::Project& project, const DeleteScope& scope) {
  auto l = project.lock();
  support::Db& db = l.db;
  std::vector<Row> rows;
  int64_t first_entry = 0, last_entry = 0;
  {
    auto tx = TRY(support::Transaction::begin(db, true));
    if (auto* ids = std::get_if<DeleteIds>(&scope)) {
      auto st = TRY(db.prepare("SELECT id, path, hash FROM images WHERE id = ?1"));
      for (int64_t id : ids->ids) {
        st.reset();
        TRY(st.bind(1, id));
        TRY(read_rows(st, rows));
      }
    } else if (std::holds_alternative<DeleteLast>(scope)) {
      auto st = TRY(db.prepare(
          "SELECT id, path, hash FROM images WHERE batch = (SELECT MAX(batch) FROM images) AND batch > 0"));
      TRY(read_rows(st, rows));
    } else {
      auto st = TRY(db.prepare("SELECT id, path, hash FROM images"));
      TRY(read_rows(st, rows));
    }
    auto del = TRY(db.prepare("DELETE FROM images WHERE id = ?1"));
    // The files to remove go into the journal with the rows' deletion, so that a kill before they
    // are all gone leaves the rest to the next opening (finish_journaled_removals). The table is
    // made by the first deletion, beside the numbered schema steps.
    TRY(db.exec_batch(kRemovalJournalSchema));
    auto journal = TRY(db.prepare("INSERT INTO " + std::string(kRemovalJournal) + " (path, hash) VALUES (?1, ?2)"));
    int64_t highest = 0;
    for (auto& r : rows) {
      del.reset();
      TRY(del.bind(1, r.id));
      TRY(del.run());
      highest = std::max(highest, r.id);
      journal.reset();
      TRY(journal.bind_all(r.path, r.hash));
      TRY(journal.run());
      last_entry = db.last_insert_rowid();
      if (first_entry == 0) first_entry = last_entry;
    }
    if (highest > 0) {
      // Remember the highest id deleted so that it is never given to another picture.
      TRY(db.execute(
          "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
          "CAST(MAX(CAST(value AS INTEGER), CAST(excluded.value AS INTEGER)) AS TEXT)",
          kImageIdFloorKey, std::to_string(highest)));
    }
    TRY(tx.commit());
  }
  auto still_used = TRY(db.prepare("SELECT 1 FROM images WHERE hash = ?1 LIMIT 1"));
  for (auto& r : rows) {
    TRY(remove_files_of(project, still_used, r));
    if (file_removal_pause.count() > 0) std::this_thread::sleep_for(file_removal_pause);
  }
  still_used.reset();  // a statement left stepping would hold back the commit of the next one
  if (first_entry > 0)
    TRY(db.execute("DELETE FROM " + std::string(kRemovalJournal) + " WHERE id BETWEEN ?1 AND ?2", first_entry,
                   last_entry));
  return int64_t(rows.size());
}

Status finish_journaled_removals(state::Project& project) {
  std::vector<Row> pending;
  int64_t last = 0;
  auto l = project.lock();
  auto made = TRY(l.db.query_optional<int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                              std::string(kRemovalJournal)));
  if (!made) return {};  // no deletion yet
  {
    auto st = TRY(l.db.prepare("SELECT id, path, hash FROM " + std::string(kRemovalJournal) + " ORDER BY id"));
    TRY(read_rows(st, pending));
  }
  if (pending.empty()) return {};
  // A name or a content may have come back since (an import after the kill): its files stay.
  {
    auto path_used = TRY(l.db.prepare("SELECT 1 FROM images WHERE path = ?1 LIMIT 1"));
    auto still_used = TRY(l.db.prepare("SELECT 1 FROM images WHERE hash = ?1 LIMIT 1"));
    for (auto& r : pending) {
      last = r.id;
      path_used.reset();
      TRY(path_used.bind(1, r.path));
      TRY(remove_files_of(project, still_used, r, TRY(path_used.step())));
    }
  }
  TRY(l.db.execute("DELETE FROM " + std::string(kRemovalJournal) + " WHERE id <= ?1", last));
  return {};
}

}  // namespace tagloom::images
