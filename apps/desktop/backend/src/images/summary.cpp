/*
 * Reads counts and a cover picture from a project's database, opened read-only, and turns them
 * into JSON. A database that cannot be opened or has no readable schema gives no summary at all,
 * while a later failure only costs its own value.
 */
#include "images/summary.hpp"

#include "images/project_db.hpp"
#include "images/thumbnail.hpp"
#include "support/base64.hpp"
#include "support/db.hpp"
#include "support/fs_util.hpp"

namespace tagloom::images {

namespace fs = std::filesystem;

bool is_content_hash(std::string_view hash) {
  if (hash.size() != 32) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<ProjectSummary> project_summary(const fs::path& folder) {
  try {
    auto db = support::Db::open(folder / kDatabaseFile, support::Db::Mode::ReadOnly);
    if (!db) return std::nullopt;
    // Opening is lazy: a file that is no database shows only when its schema is read.
    if (!db->query_optional<int64_t>("SELECT COUNT(*) FROM sqlite_master")) return std::nullopt;
    auto count = [&](const char* sql) -> int64_t {
      auto n = db->query_value<int64_t>(sql);
      // A failed query, for example on a missing table, counts as zero.
      return n ? *n : 0;
    };
    ProjectSummary s;
    s.images = count("SELECT COUNT(*) FROM images");
    s.labeled = count("SELECT COUNT(*) FROM images WHERE status IN ('labeled', 'reviewed')");
    s.runs = count("SELECT COUNT(*) FROM runs");
    auto hash = db->query_optional<std::string>(
        "SELECT hash FROM images ORDER BY CASE WHEN status IN ('labeled', 'reviewed') THEN 0 ELSE 1 END, id "
        "LIMIT 1");
    // The stored hash names a file: anything but the hash form could reach outside the cache folder.
    if (hash && *hash && is_content_hash(**hash)) {
      // A thumbnail that cannot be read leaves the cover empty; none is made here.
      auto bytes = read_file(build_thumb_path(folder, **hash));
      if (bytes) s.cover = "data:image/jpeg;base64," + base64_encode(*bytes);
    }
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

json summary_to_json(const std::optional<ProjectSummary>& s) {
  if (!s) return nullptr;
  json j = json::object();
  j["images"] = s->images;
  j["labeled"] = s->labeled;
  j["runs"] = s->runs;
  // The key is present even without a cover, then holding null.
  j["cover"] = s->cover ? json(*s->cover) : json(nullptr);
  return j;
}

}  // namespace tagloom::images
