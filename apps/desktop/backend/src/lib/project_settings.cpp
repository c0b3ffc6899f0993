/*
 * Reads or upserts one row of the project's settings table per call, holding the project's lock
 * until the function returns.
 */
#include "lib/project_settings.hpp"

namespace tagloom::lib {

Result<std::optional<std::string>> get_setting(state::Project& project, std::string_view key) {
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare("SELECT value FROM settings WHERE key = ?1"));
  TRY(st.bind(1, key));
  if (!TRY(st.step())) return std::optional<std::string>{};
  // A stored NULL, number or blob is an error of its own, distinct from the empty result for a
  // missing row.
  if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT)
    return fail(AppError::database("Invalid column type at index: 0, name: value"));
  return std::optional<std::string>(st.col<std::string>(0));
}

Status set_setting(state::Project& project, std::string_view key, std::string_view value) {
  auto [lock, db] = project.lock();
  TRY(db.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return {};
}

}  // namespace tagloom::lib
