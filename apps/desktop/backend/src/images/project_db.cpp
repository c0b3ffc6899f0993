#include "images/project_db.hpp"

#include <array>

namespace tagloom::images {

namespace {

// Each step runs as one transaction and sets its version just before COMMIT.
// Columns added by a later step follow the columns of the table's first version.
constexpr std::array<const char*, 6> kSteps = {
    // 1
    R"sql(
BEGIN;
CREATE TABLE images (
  id         INTEGER PRIMARY KEY,
  path       TEXT NOT NULL UNIQUE,
  width      INTEGER NOT NULL,
  height     INTEGER NOT NULL,
  hash       TEXT NOT NULL,
  split      TEXT NOT NULL DEFAULT 'unset',
  status     TEXT NOT NULL DEFAULT 'todo',
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_images_hash ON images(hash);
CREATE INDEX idx_images_status ON images(status);
CREATE TABLE labels (
  id    INTEGER PRIMARY KEY,
  name  TEXT NOT NULL UNIQUE,
  color TEXT NOT NULL,
  kind  TEXT NOT NULL DEFAULT 'object',
  sort  INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE annotations (
  id         INTEGER PRIMARY KEY,
  image_id   INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
  label_id   INTEGER REFERENCES labels(id) ON DELETE SET NULL,
  type       TEXT NOT NULL,
  data_json  TEXT NOT NULL,
  score      REAL,
  source     TEXT NOT NULL DEFAULT 'manual',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_ann_image ON annotations(image_id);
CREATE TABLE keypoint_templates (
  id            INTEGER PRIMARY KEY,
  name          TEXT NOT NULL,
  points_json   TEXT NOT NULL,
  skeleton_json TEXT NOT NULL
);
CREATE TABLE runs (
  id          INTEGER PRIMARY KEY,
  dir         TEXT NOT NULL,
  engine      TEXT NOT NULL,
  task        TEXT NOT NULL,
  status      TEXT NOT NULL,
  config_json TEXT NOT NULL,
  best_metric REAL,
  created_at  INTEGER NOT NULL
);
PRAGMA user_version = 1;
COMMIT;
)sql",
    // 2
    R"sql(
BEGIN;
ALTER TABLE images ADD COLUMN batch INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_images_batch ON images(batch);
PRAGMA user_version = 2;
COMMIT;
)sql",
    // 3
    R"sql(
BEGIN;
ALTER TABLE labels ADD COLUMN prompt TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 3;
COMMIT;
)sql",
    // 4
    R"sql(
BEGIN;
CREATE TABLE dataset_versions (
  id           INTEGER PRIMARY KEY,
  name         TEXT NOT NULL,
  note         TEXT NOT NULL DEFAULT '',
  created_at   INTEGER NOT NULL,
  classes_json TEXT NOT NULL
);
CREATE TABLE version_images (
  version_id INTEGER NOT NULL REFERENCES dataset_versions(id) ON DELETE CASCADE,
  image_id   INTEGER NOT NULL,
  path       TEXT NOT NULL,
  width      INTEGER NOT NULL,
  height     INTEGER NOT NULL,
  hash       TEXT NOT NULL,
  split      TEXT NOT NULL,
  status     TEXT NOT NULL,
  PRIMARY KEY (version_id, image_id)
);
CREATE TABLE version_annotations (
  version_id INTEGER NOT NULL REFERENCES dataset_versions(id) ON DELETE CASCADE,
  image_id   INTEGER NOT NULL,
  label_name TEXT,
  type       TEXT NOT NULL,
  data_json  TEXT NOT NULL
);
CREATE INDEX idx_va_version ON version_annotations(version_id, image_id);
PRAGMA user_version = 4;
COMMIT;
)sql",
    // 5
    R"sql(
BEGIN;
CREATE TABLE packages (
  id         INTEGER PRIMARY KEY,
  name       TEXT NOT NULL,
  assignee   TEXT NOT NULL DEFAULT '',
  dir        TEXT NOT NULL,
  images     INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  merged_at  INTEGER
);
PRAGMA user_version = 5;
COMMIT;
)sql",
    // 6
    R"sql(
BEGIN;
CREATE TABLE members (
  id         INTEGER PRIMARY KEY,
  name       TEXT NOT NULL UNIQUE,
  role       TEXT NOT NULL DEFAULT 'annotator',
  pass_hash  TEXT NOT NULL,
  salt       TEXT NOT NULL,
  disabled   INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
ALTER TABLE images ADD COLUMN assignee INTEGER;
ALTER TABLE images ADD COLUMN labeled_by INTEGER;
ALTER TABLE images ADD COLUMN reviewed_by INTEGER;
ALTER TABLE images ADD COLUMN reject_reason TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_images_assignee ON images(assignee);
CREATE TABLE activity (
  id         INTEGER PRIMARY KEY,
  member_id  INTEGER NOT NULL,
  image_id   INTEGER,
  action     TEXT NOT NULL,
  target     INTEGER,
  objects    INTEGER NOT NULL DEFAULT 0,
  detail     TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_activity_member ON activity(member_id, created_at);
CREATE INDEX idx_activity_time ON activity(created_at);
ALTER TABLE labels ADD COLUMN description TEXT NOT NULL DEFAULT '';
CREATE TABLE settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
PRAGMA user_version = 6;
COMMIT;
)sql",
};

// The class panel counts annotations per label after every save.
constexpr const char* kExtraIndexes = "CREATE INDEX IF NOT EXISTS idx_ann_label ON annotations(label_id);";

// The label id of each version annotation, so a class renamed after the snapshot is still found by
// the masking of a version export. An older copy of the program leaves it null.
constexpr const char* kVersionLabelIdCheck =
    "SELECT COUNT(*) FROM pragma_table_info('version_annotations') WHERE name = 'label_id'";
constexpr const char* kVersionLabelId = "ALTER TABLE version_annotations ADD COLUMN label_id INTEGER";

}  // namespace

Result<int64_t> schema_version(support::Db& db) { return db.query_value<int64_t>("PRAGMA user_version"); }

Status migrate_project_db(support::Db& db, int64_t from, int64_t to) {
  if (to > kSchemaVersion) to = kSchemaVersion;
  for (int64_t step = from < 0 ? 1 : from + 1; step <= to; ++step) {
    auto r = db.exec_batch(kSteps[static_cast<size_t>(step - 1)]);
    if (!r) {
      // A batch stopped half-way leaves its transaction open.
      if (db.in_transaction()) (void)db.exec_batch("ROLLBACK");
      return r;
    }
  }
  return {};
}

Result<support::Db> open_project_db(const std::filesystem::path& path) {
  auto db = TRY(support::Db::open(path, support::Db::Mode::ReadWriteCreate));
  int64_t version = TRY(schema_version(db));
  TRY(migrate_project_db(db, version));
  // Indexes and the version label column outside the numbered steps, so a database with them stays
  // an ordinary version 6 for every copy of the program. A project on a read-only medium opens
  // without them: the index only speeds things up, and the masking falls back on label names.
  int64_t now = TRY(schema_version(db));
  if (now >= 1) (void)db.exec_batch(kExtraIndexes);
  if (now >= 4 && db.query_value<int64_t>(kVersionLabelIdCheck).value_or(1) == 0) (void)db.exec_batch(kVersionLabelId);
  return db;
}

}  // namespace tagloom::images
