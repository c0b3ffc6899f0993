/*
 * Creates, reads, lists, renames and deletes dataset versions, which are copies of the project's
 * labeled and reviewed images with their annotations. A snapshot assigns splits, then writes the
 * version row, its images and its annotations in one transaction; load_version_info counts those
 * rows again each time to build a VersionInfo. Functions that take a Project lock it themselves,
 * while save_version_snapshot_locked takes the database of a caller that already holds the lock.
 */
#include "versions/versions.hpp"

#include <map>

#include "annotations/labels.hpp"
#include "dataset_export/splits.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace tagloom::versions {

// Text that is not a JSON array gives an empty list. One element that is not a string discards the
// whole list, because the export uses positions as class indexes and skipping an element would
// shift the ones after it.
std::vector<std::string> parse_class_list(const std::string& text) {
  auto v = parse_json_strict(text);
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

AppError no_version() {
  return AppError::message(i18n::translate("数据集版本不存在"));
}

json version_info_json(const VersionInfo& v) {
  json classes = json::array();
  for (auto& c : v.classes) classes.push_back(json{{"name", c.name}, {"count", c.count}});
  return json{{"id", v.id},         {"name", v.name},
              {"note", v.note},     {"createdAt", v.created_at},
              {"images", v.images}, {"annotations", v.annotations},
              {"train", v.train},   {"val", v.val},
              {"test", v.test},     {"classes", std::move(classes)}};
}

// The save runs to its end as an argument, releasing its lock, before load_version_info takes the
// lock again.
Result<VersionInfo> create_version_snapshot(state::Project& project, std::string_view name,
                                            std::string_view note,
                                            const dataset_export::SplitRatios& ratios) {
  return load_version_info(project, TRY(save_version_snapshot(project, name, note, ratios)));
}

// Turns the "nothing to save" result of the locked variant into an error for the user. `bulk` is
// declared after `locked`, so it is destroyed first, while the lock is still held.
Result<int64_t> save_version_snapshot(state::Project& project, std::string_view name, std::string_view note,
                                      const dataset_export::SplitRatios& ratios) {
  auto locked = project.lock();
  // Every key the copy writes is the version it has just made.
  support::BulkWrite bulk(locked.db);
  auto id = TRY(save_version_snapshot_locked(locked.db, name, note, ratios));
  if (!id) return fail(AppError::message(i18n::translate("还没有已标注或已审核的图片，没法建版本")));
  return *id;
}

// Returns no id when the project has no labeled or reviewed image, leaving it to the caller
// whether that is an error: save_version_snapshot fails, while a restore goes on without a backup.
Result<std::optional<int64_t>> save_version_snapshot_locked(support::Db& db, std::string_view name,
                                                            std::string_view note,
                                                            const dataset_export::SplitRatios& ratios) {
  // Splits are assigned first because the copy below takes them from the images rows. This happens
  // before the transaction begins, so rolling that back does not undo it.
  TRY(dataset_export::assign_split_rows_locked(db, ratios, false));
  int64_t id = 0;
  {
    auto tx = TRY(support::Transaction::begin(db));
    int64_t existing = TRY(db.query_value<int64_t>("SELECT COUNT(*) FROM dataset_versions"));
    // A name that is blank after trimming becomes "v" and the number of versions plus one, so "v3"
    // when two are stored. Any other is cut to kVersionNameMax.
    std::string_view trimmed = trim_unicode(name);
    std::string stored_name = trimmed.empty() ? "v" + std::to_string(existing + 1)
                                              : annotations::take_chars(trimmed, kVersionNameMax);
    json classes = json::array();
    {
      // Stored in the labels' display order, which fixes the class indexes of a later export.
      // Labels without annotations are included.
      auto st = TRY(db.prepare("SELECT name FROM labels ORDER BY sort, id"));
      while (TRY(st.step())) classes.push_back(st.col<std::string>(0));
    }
    TRY(db.execute(
        "INSERT INTO dataset_versions (name, note, created_at, classes_json) VALUES (?1, ?2, ?3, ?4)",
        stored_name, std::string(trim_unicode(note)), static_cast<int64_t>(unix_now_secs()),
        dump_json(classes)));
    // Has to be read before the next insert, which would replace the last row id with its own.
    id = db.last_insert_rowid();
    int64_t copied = TRY(db.execute(
        "INSERT INTO version_images (version_id, image_id, path, width, height, hash, split, status)\n"
        "SELECT ?1, id, path, width, height, hash, split, status FROM images WHERE status IN ('labeled', "
        "'reviewed')",
        id));
    if (copied == 0) return std::optional<int64_t>{};  // the transaction rolls back
    // Inserting in annotation id order makes the new rowids follow it, and the readers that sort
    // by rowid depend on that. The left join keeps annotations without a label, with a null name
    // and label id.
    TRY(
        db.execute("INSERT INTO version_annotations (version_id, image_id, label_name, type, data_json, label_id)\n"
                   "SELECT ?1, a.image_id, l.name, a.type, a.data_json, l.id FROM annotations a\n"
                   "JOIN images i ON i.id = a.image_id LEFT JOIN labels l ON l.id = a.label_id\n"
                   "WHERE i.status IN ('labeled', 'reviewed') ORDER BY a.id",
                   id));
    TRY(tx.commit());
  }
  return std::optional<int64_t>{id};
}

Result<VersionInfo> load_version_info(state::Project& project, int64_t id) {
  auto locked = project.lock();
  auto& db = locked.db;
  VersionInfo v;
  v.id = id;
  std::string classes_json;
  {
    auto st =
        TRY(db.prepare("SELECT name, note, created_at, classes_json FROM dataset_versions WHERE id = ?1"));
    TRY(st.bind(1, id));
    // Only the version row decides whether the version exists; the counts below may be zero for a
    // valid one.
    if (!TRY(st.step())) return fail(no_version());
    v.name = st.col<std::string>(0);
    v.note = st.col<std::string>(1);
    v.created_at = st.col<int64_t>(2);
    classes_json = st.col<std::string>(3);
  }
  {
    auto st =
        TRY(db.prepare("SELECT split, COUNT(*) FROM version_images WHERE version_id = ?1 GROUP BY split"));
    TRY(st.bind(1, id));
    while (TRY(st.step())) {
      std::string split = st.col<std::string>(0);
      int64_t n = st.col<int64_t>(1);
      // Any split other than "val" or "test" counts as train, so the three numbers always add up
      // to `images`.
      v.images += n;
      (split == "val" ? v.val : split == "test" ? v.test : v.train) += n;
    }
  }
  // Ordered by name, so the classes missing from the stored list come out in byte order.
  std::map<std::string, int64_t> counts;
  {
    auto st = TRY(db.prepare(
        "SELECT label_name, COUNT(*) FROM version_annotations WHERE version_id = ?1 GROUP BY label_name"));
    TRY(st.bind(1, id));
    std::string unlabelled = i18n::translate("未分类");
    while (TRY(st.step())) {
      auto name = st.col<std::optional<std::string>>(0);
      int64_t n = st.col<int64_t>(1);
      v.annotations += n;
      // Added, not assigned, because a class may itself carry the translated "unlabelled" name and
      // then shares its entry with the null group.
      counts[name ? *name : unlabelled] += n;
    }
  }
  // Counted names are erased as they are used, so what remains in `counts` is missing from the
  // stored list. Stored [car, dog] with counts {car 3, emu 2} gives car 3, dog 0, then emu 2.
  for (auto& name : parse_class_list(classes_json)) {
    int64_t n = 0;
    if (auto it = counts.find(name); it != counts.end()) {
      n = it->second;
      counts.erase(it);
    }
    v.classes.push_back({name, n});
  }
  for (auto& [name, n] : counts) v.classes.push_back({name, n});
  return v;
}

// The ids are collected newest first in a block of their own, so the lock is released before
// load_version_info takes it for each version. One failed load fails the whole list.
Result<std::vector<VersionInfo>> list_versions(state::Project& project) {
  std::vector<int64_t> ids;
  {
    auto locked = project.lock();
    auto st = TRY(locked.db.prepare("SELECT id FROM dataset_versions ORDER BY id DESC"));
    while (TRY(st.step())) ids.push_back(st.col<int64_t>(0));
  }
  std::vector<VersionInfo> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(TRY(load_version_info(project, id)));
  return out;
}

// The name and the note are both overwritten, so a caller changing only one must pass the other's
// current text. Unlike a new snapshot, a blank name is refused here.
Status rename_version(state::Project& project, int64_t id, std::string_view name, std::string_view note) {
  std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return fail(AppError::message(i18n::translate("版本名不能为空")));
  std::string stored = annotations::take_chars(trimmed, kVersionNameMax);
  auto locked = project.lock();
  TRY(locked.db.execute("UPDATE dataset_versions SET name = ?2, note = ?3 WHERE id = ?1", id, stored,
                        std::string(trim_unicode(note))));
  return {};
}

Status delete_version(state::Project& project, int64_t id) {
  auto locked = project.lock();
  // The number of deleted rows tells an unknown id apart from a deletion that worked.
  if (TRY(locked.db.execute("DELETE FROM dataset_versions WHERE id = ?1", id)) == 0)
    return fail(no_version());
  return {};
}

// Takes the lock only for its own query; restore_version calls it before locking the project
// itself.
Result<std::string> version_name(state::Project& project, int64_t id) {
  auto locked = project.lock();
  auto name =
      TRY(locked.db.query_optional<std::string>("SELECT name FROM dataset_versions WHERE id = ?1", id));
  if (!name) return fail(no_version());
  return *name;
}

}  // namespace tagloom::versions
