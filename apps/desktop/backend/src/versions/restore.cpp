#include "versions/restore.hpp"

#include <unordered_map>

#include "annotations/labels.hpp"
#include "dataset_import/merge.hpp"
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
  auto version = TRY(load_version_info(project, id));
  RestoreResult result;
  // A project without labelled data has nothing to back up; the restore goes on without one.
  if (auto backup = create_version_snapshot(
          project, i18n::translate("恢复前自动备份"),
          i18n::tr("恢复到「{name}」之前自动保存的当前数据", {{"name", version.name}}),
          dataset_export::SplitRatios{0.8, 0.2, 0.0}))
    result.backup = backup->id;

  // The classes, the images' data and nothing else come back in one transaction: a restore that
  // fails or is killed leaves the project as it was, but for the backup.
  auto locked = project.lock();
  auto& db = locked.db;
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

  struct Row {
    int64_t image_id;
    std::string split, status, hash;
  };
  std::vector<Row> rows;
  {
    auto st =
        TRY(db.prepare("SELECT image_id, split, status, hash FROM version_images WHERE version_id = ?1"));
    TRY(st.bind(1, id));
    while (TRY(st.step()))
      rows.push_back(
          {st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<std::string>(3)});
  }
  int64_t now = static_cast<int64_t>(unix_now_secs());
  auto hash_of = TRY(db.prepare("SELECT hash FROM images WHERE id = ?1"));
  auto clear = TRY(db.prepare("DELETE FROM annotations WHERE image_id = ?1"));
  auto stored = TRY(db.prepare(
      "SELECT label_name, type, data_json FROM version_annotations WHERE version_id = ?1 AND image_id = ?2 "
      "ORDER BY rowid"));
  auto insert = TRY(db.prepare(
      "INSERT INTO annotations (image_id, label_id, type, data_json, score, source, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, NULL, 'manual', ?5, ?5)"));
  auto set_state = TRY(db.prepare("UPDATE images SET split = ?2, status = ?3 WHERE id = ?1"));
  for (auto& row : rows) {
    hash_of.reset();
    TRY(hash_of.bind(1, row.image_id));
    if (!TRY(hash_of.step()) || hash_of.col<std::string>(0) != row.hash) {
      ++result.missing;
      continue;
    }
    clear.reset();
    TRY(clear.bind(1, row.image_id));
    TRY(clear.run());
    stored.reset();
    TRY(stored.bind_all(id, row.image_id));
    while (TRY(stored.step())) {
      std::optional<int64_t> label;
      if (auto name = stored.col<std::optional<std::string>>(0))
        if (auto it = stored_label.find(*name); it != stored_label.end()) label = it->second;
      insert.reset();
      TRY(insert.bind_all(row.image_id, label, stored.col<std::string>(1), stored.col<std::string>(2), now));
      TRY(insert.run());
    }
    set_state.reset();
    TRY(set_state.bind_all(row.image_id, row.split, row.status));
    TRY(set_state.run());
    ++result.images;
  }
  TRY(tx.commit());
  return result;
}

}  // namespace tagloom::versions
