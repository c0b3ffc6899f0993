/*
 * Compares the images and annotations copied into a stored version with the project's labeled and
 * reviewed images now. diff_version reads two id sets and two AnnotationKeys under one project
 * lock, derives the added, removed and changed images from them, then merges the per-label counts
 * into class changes. version_diff_json turns the result into JSON. The id lists are cut to
 * kDiffIdsMax, but the class counts cover all annotations read.
 */
#include "versions/diff.hpp"

#include <algorithm>
#include <unordered_set>

#include "i18n/translate.hpp"
#include "state/project.hpp"

namespace tagloom::versions {

namespace {

// SQLite can store any type in most columns, so the type is tested before the id is read instead
// of letting a text value turn into a number.
Result<std::unordered_set<int64_t>> read_ids(support::Db& db, std::string_view sql,
                                             std::optional<int64_t> version_id) {
  auto st = TRY(db.prepare(sql));
  if (version_id) TRY(st.bind(1, *version_id));
  std::unordered_set<int64_t> out;
  while (TRY(st.step())) {
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER)
      return fail(AppError::database("image id is not an integer"));
    out.insert(st.col<int64_t>(0));
  }
  return out;
}

// Sorting comes before the cut so that the smallest ids are kept: of 1500 ids, the lowest 1000
// remain. The result does not tell that some were dropped.
void sort_and_cap(std::vector<int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  if (ids.size() > kDiffIdsMax) ids.resize(kDiffIdsMax);
}

json id_array(const std::vector<int64_t>& ids) {
  json a = json::array();
  for (int64_t id : ids) a.push_back(id);
  return a;
}

}  // namespace

json version_diff_json(const VersionDiff& d) {
  json classes = json::array();
  for (auto& c : d.classes)
    classes.push_back(json{{"name", c.name}, {"before", c.before}, {"after", c.after}});
  return json{{"added", id_array(d.added)},
              {"removed", id_array(d.removed)},
              {"changed", id_array(d.changed)},
              {"classes", std::move(classes)}};
}

Result<AnnotationKeys> read_annotation_keys(support::Db& db, std::string_view sql,
                                            std::optional<int64_t> version_id) {
  auto st = TRY(db.prepare(sql));
  if (version_id) TRY(st.bind(1, *version_id));
  AnnotationKeys out;
  while (TRY(st.step())) {
    sqlite3_stmt* raw = st.raw();
    int label_type = sqlite3_column_type(raw, 1);
    if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER ||
        (label_type != SQLITE_NULL && label_type != SQLITE_TEXT) ||
        sqlite3_column_type(raw, 2) != SQLITE_TEXT || sqlite3_column_type(raw, 3) != SQLITE_TEXT)
      return fail(AppError::database("annotation row has a column of an unexpected type"));
    // A null label is read as an empty string, so unlabelled annotations share one empty name in
    // both the keys and the counts.
    std::string label = st.col<std::string>(1);
    std::string key = label;
    key += '|';
    key += st.col<std::string>(2);
    key += '|';
    key += st.col<std::string>(3);
    out.by_image[st.col<int64_t>(0)].push_back(std::move(key));
    ++out.per_label[std::move(label)];
  }
  // The queries set no row order. Sorting makes two images with the same annotations compare equal
  // however their rows came out, with duplicates still counted.
  for (auto& [id, keys] : out.by_image) std::sort(keys.begin(), keys.end());
  return out;
}

// The lock is held across all four reads, so the ids and the annotations describe the same moment.
Result<VersionDiff> diff_version(state::Project& project, int64_t id) {
  auto locked = project.lock();
  auto& db = locked.db;
  auto version_ids = TRY(read_ids(db, "SELECT image_id FROM version_images WHERE version_id = ?1", id));
  auto current_ids =
      TRY(read_ids(db, "SELECT id FROM images WHERE status IN ('labeled', 'reviewed')", std::nullopt));
  auto before = TRY(read_annotation_keys(
      db, "SELECT image_id, label_name, type, data_json FROM version_annotations WHERE version_id = ?1", id));
  auto after =
      TRY(read_annotation_keys(db,
                               "SELECT a.image_id, l.name, a.type, a.data_json FROM annotations a\n"
                               "JOIN images i ON i.id = a.image_id LEFT JOIN labels l ON l.id = a.label_id\n"
                               "WHERE i.status IN ('labeled', 'reviewed')",
                               std::nullopt));

  VersionDiff d;
  for (int64_t i : current_ids)
    if (!version_ids.contains(i)) d.added.push_back(i);
  for (int64_t i : version_ids)
    if (!current_ids.contains(i)) d.removed.push_back(i);
  // Static because keys_of returns a reference to it for images that have no annotations.
  static const std::vector<std::string> kNone;
  auto keys_of = [](const AnnotationKeys& k, int64_t image) -> const std::vector<std::string>& {
    auto it = k.by_image.find(image);
    return it == k.by_image.end() ? kNone : it->second;
  };
  // Only ids in both sets can be changed, so walking the smaller set and looking up in the larger
  // finds them all with fewer lookups.
  const auto& smaller = version_ids.size() <= current_ids.size() ? version_ids : current_ids;
  const auto& larger = version_ids.size() <= current_ids.size() ? current_ids : version_ids;
  // Only annotations are compared; an image whose split or status alone differs is not listed.
  for (int64_t i : smaller)
    if (larger.contains(i) && keys_of(before, i) != keys_of(after, i)) d.changed.push_back(i);
  sort_and_cap(d.added);
  sort_and_cap(d.removed);
  sort_and_cap(d.changed);

  // Both maps are ordered by name, so the unlabelled row (empty name) comes first.
  auto b = before.per_label.begin(), a = after.per_label.begin();
  std::string unlabelled = i18n::translate("未分类");
  // Classes with equal counts are left out, even if their annotations were edited or moved between
  // images.
  auto emit = [&](const std::string& name, int64_t nb, int64_t na) {
    if (nb != na) d.classes.push_back({name.empty() ? unlabelled : name, nb, na});
  };
  // A merge of two sorted maps: the smaller name is emitted with 0 for the other side, and equal
  // names advance both. Before {car 3, dog 1} and after {car 5, emu 2} give car 3 to 5, dog 1 to
  // 0, emu 0 to 2.
  while (b != before.per_label.end() || a != after.per_label.end()) {
    if (a == after.per_label.end() || (b != before.per_label.end() && b->first < a->first)) {
      emit(b->first, b->second, 0);
      ++b;
    } else if (b == before.per_label.end() || a->first < b->first) {
      emit(a->first, 0, a->second);
      ++a;
    } else {
      emit(a->first, b->second, a->second);
      ++a;
      ++b;
    }
  }
  return d;
}

}  // namespace tagloom::versions
