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

// The indexes of the annotations table this program makes, with the statements that make them: a
// write that replaces most of the table drops them and builds them again after.
struct TableIndex {
  const char* name;
  const char* create;
};
inline constexpr TableIndex kAnnotationIndexes[] = {
    {"idx_ann_image", "CREATE INDEX idx_ann_image ON annotations(image_id)"},
    {"idx_ann_label", "CREATE INDEX idx_ann_label ON annotations(label_id)"},
};

// The schema version stored in the file.
Result<int64_t> schema_version(support::Db& db);

}  // namespace tagloom::images
