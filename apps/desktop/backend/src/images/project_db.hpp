#pragma once
// The project database, annotations.db: opening and the step-by-step migrations to the current schema.
#include <filesystem>

#include "support/db.hpp"

namespace tagloom::images {

inline constexpr int64_t kSchemaVersion = 6;
inline constexpr const char* kDatabaseFile = "annotations.db";

// Opens (creating when missing) and migrates to kSchemaVersion; a newer database is used unchanged.
// On failure the connection is closed, so a half-done step is rolled back.
Result<support::Db> open_project_db(const std::filesystem::path& path);
// The same for a connection opened by the caller (one guarded for a foreign file).
Status bring_project_db_up_to_date(support::Db& db);

// Runs the steps after `from` up to `to`, one immediate transaction each.
Status migrate_project_db(support::Db& db, int64_t from, int64_t to = kSchemaVersion);

// The schema version stored in the file.
Result<int64_t> schema_version(support::Db& db);

}  // namespace tagloom::images
