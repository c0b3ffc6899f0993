#include "versions/restore.hpp"

#include <unordered_map>
#include <vector>

#include "annotations/labels.hpp"
#include "dataset_import/merge.hpp"
#include "images/project_db.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/time.hpp"
#include "versions/versions.hpp"

namespace tagloom::versions {

json restore_result_json(const RestoreResult& r) {
  return json{
      {"images", r.images}, {"missing", r.missing}, {"backup", r.backup ? json(*r.backup) : json(nullptr)}};
}

Result<RestoreResult> restore_version(state::Project& project, int64_t id) {
  const std::string name = TRY(version_name(project, id));
  RestoreResult result;
  auto locked = project.lock();
  auto& db = locked.db;
  // Every key the backup and the replace write comes from their own inserts and their joins with
  // images and labels, so the per-row key checks are left out; the cache holds the whole change.
  support::BulkWrite bulk(db);
  // The backup is committed before the replace begins; one that fails stops the restore before it
  // changes anything. A project without labelled data has nothing to back up: no backup then.
  result.backup = TRY(save_version_snapshot_locked(db, i18n::translate("恢复前自动备份"),
                                                   i18n::tr("恢复到「{name}」之前自动保存的当前数据", {{"name", name}}),
                                                   dataset_export::SplitRatios{0.8, 0.2, 0.0}));

  // The classes, the images' data and nothing else come back in one transaction: a restore that
  // fails or is killed leaves the project as it was, but for the backup.
  auto tx = TRY(support::Transaction::begin(db));
  std::vector<std::string> names;
  {
    auto st = TRY(db.prepare("SELECT DISTINCT label_name FROM version_annotations WHERE version_id = ?1 AND "
                             "label_name IS NOT NULL"));
    TRY(st.bind(1, id));
    while (TRY(st.step())) names.push_back(st.col<std::string>(0));
  }
  std::unordered_map<std::string, int64_t> label_of;  // the project's classes by name
  {
    auto st = TRY(db.prepare("SELECT id, name FROM labels"));
    while (TRY(st.step())) label_of.emplace(st.col<std::string>(1), st.col<int64_t>(0));
  }
  std::unordered_map<std::string, int64_t> stored_label;  // the version's class names
  for (auto& name : names) {
    if (auto it = label_of.find(name); it != label_of.end()) {
      stored_label.emplace(name, it->second);
      continue;
    }
    // A version may hold a name from before class names refused control characters: it comes
    // back with them as spaces, as a dataset import would name it.
    std::string key = TRY(annotations::validate_label_name(annotations::controls_to_spaces(name)));
    auto it = label_of.find(key);
    if (it == label_of.end()) {
      auto made = TRY(annotations::insert_label_locked(
          db, key, dataset_import::kImportLabelColors[label_of.size() % 10]));
      it = label_of.emplace(key, made.id).first;
    }
    stored_label.emplace(name, it->second);
  }

  // The whole replace runs as a few set statements over the images that are still the same
  // pictures; annotation ids come out in the order a per-image replace would give them.
  TRY(db.exec_batch(
      "DROP TABLE IF EXISTS temp.restore_labels; DROP TABLE IF EXISTS temp.restore_images;"
      "CREATE TEMP TABLE restore_labels (name TEXT PRIMARY KEY, id INTEGER NOT NULL);"
      "CREATE TEMP TABLE restore_images (image_id INTEGER PRIMARY KEY, split TEXT NOT NULL, status TEXT NOT NULL);"));
  {
    auto st = TRY(db.prepare("INSERT INTO temp.restore_labels (name, id) VALUES (?1, ?2)"));
    for (const auto& [name, label] : stored_label) {
      st.reset();
      TRY(st.bind_all(name, label));
      TRY(st.run());
    }
  }
  TRY(db.execute(
      "INSERT INTO temp.restore_images (image_id, split, status)\n"
      "SELECT vi.image_id, vi.split, vi.status FROM version_images vi JOIN images i ON i.id = vi.image_id\n"
      "WHERE vi.version_id = ?1 AND i.hash = vi.hash ORDER BY vi.image_id",
      id));
  result.images = TRY(db.query_value<int64_t>("SELECT COUNT(*) FROM temp.restore_images"));
  result.missing =
      TRY(db.query_value<int64_t>("SELECT COUNT(*) FROM version_images WHERE version_id = ?1", id)) - result.images;
  const int64_t now = static_cast<int64_t>(unix_now_secs());
  // Deleting and inserting most of the table row by row updates both of its indexes at every row;
  // built again after the insert they cost less once more than half the rows go (a restore of a
  // few images into a large project keeps them). Dropped inside the transaction, they come back
  // with everything else when it fails.
  std::vector<const images::TableIndex*> rebuilt;
  {
    const int64_t all = TRY(db.query_value<int64_t>("SELECT COUNT(*) FROM annotations"));
    const int64_t going = TRY(db.query_value<int64_t>(
        "SELECT COUNT(*) FROM annotations WHERE image_id IN (SELECT image_id FROM temp.restore_images)"));
    if (2 * going > all) {
      for (const auto& index : images::kAnnotationIndexes) {
        if (TRY(db.query_value<int64_t>(
                "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = ?1 AND tbl_name = 'annotations'",
                std::string(index.name))) == 0)
          continue;
        TRY(db.exec_batch(("DROP INDEX " + std::string(index.name)).c_str()));
        rebuilt.push_back(&index);
      }
    }
  }
  TRY(db.execute("DELETE FROM annotations WHERE image_id IN (SELECT image_id FROM temp.restore_images)"));
  TRY(db.execute(
      "INSERT INTO annotations (image_id, label_id, type, data_json, score, source, created_at, updated_at)\n"
      "SELECT va.image_id, m.id, va.type, va.data_json, NULL, 'manual', ?2, ?2\n"
      "FROM version_annotations va JOIN temp.restore_images r ON r.image_id = va.image_id\n"
      "LEFT JOIN temp.restore_labels m ON m.name = va.label_name\n"
      "WHERE va.version_id = ?1 ORDER BY va.image_id, va.rowid",
      id, now));
  for (const auto* index : rebuilt) TRY(db.exec_batch(index->create));
  TRY(db.execute(
      "UPDATE images SET split = r.split, status = r.status FROM temp.restore_images r\n"
      "WHERE images.id = r.image_id AND (images.split != r.split OR images.status != r.status)"));
  TRY(db.exec_batch("DROP TABLE temp.restore_labels; DROP TABLE temp.restore_images;"));
  TRY(tx.commit());
  return result;
}

}  // namespace tagloom::versions
