/*
 * Imports the given files as images, then marks the untouched ones reviewed and counts the rows
 * that changed, not the files.
 */
#include "evaltools/negatives.hpp"

#include <sys/stat.h>

#include <set>

#include "i18n/translate.hpp"
#include "images/import.hpp"
#include "state/project.hpp"

namespace tagloom::evaltools {

Result<uint64_t> import_negatives(state::Project& project, const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> files;
  for (auto& p : paths) {
    struct stat st;
    // Missing paths and folders are dropped silently; the call fails here only when nothing is
    // left.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.emplace_back(p);
  }
  if (files.empty()) return fail(AppError::message(i18n::translate("没有可加入的图片")));
  auto outcome = TRY(images::add_image_files(project, files, true, std::nullopt, {}));
  // One id per content, whether its row is new or was there before.
  std::set<int64_t> ids;
  for (auto& [path, id] : outcome.ids) ids.insert(id);
  uint64_t changed = 0;
  auto [lock, db] = project.lock();
  // Rows that fail the conditions add 0. Three paths, two with equal content and the third already
  // annotated, give two ids and at most a count of 1.
  for (auto id : ids)
    changed += static_cast<uint64_t>(TRY(db.execute(
        "UPDATE images SET status = 'reviewed' WHERE id = ?1 AND status = 'todo' AND NOT EXISTS "
        "(SELECT 1 FROM annotations a WHERE a.image_id = images.id)",
        id)));
  return changed;
}

}  // namespace tagloom::evaltools
