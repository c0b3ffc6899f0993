/*
 * Carries labels and annotations between two projects whose label ids differ, using the label name
 * as the common key, and looks up image rows and files. Label sync yields name to id for the
 * target; together with the source's id to name table, that lets annotations be rewritten for the
 * target. The functions that take a Db rely on the caller's lock, while those that take a Project
 * lock it themselves or leave that to the calls they make.
 */
#include "packages/shared.hpp"

#include <algorithm>
#include <system_error>

#include "annotations/labels.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"

namespace tagloom::packages {

namespace fs = std::filesystem;

Result<LabelNames> read_label_names(state::Project& project) {
  LabelNames out;
  for (auto& l : TRY(annotations::read_labels(project))) out.emplace(l.id, std::move(l.name));
  return out;
}

Result<LabelIds> sync_labels_by_name(state::Project& target, state::Project& source,
                                     std::vector<std::string>& added) {
  // The source is read before the target is locked, so the target's lock is not held during that
  // read.
  auto labels = TRY(annotations::read_labels(source));
  auto [lock, db] = target.lock();
  return sync_labels_locked(db, labels, added);
}

Result<LabelIds> sync_labels_locked(support::Db& target, const std::vector<annotations::LabelInfo>& labels,
                                    std::vector<std::string>& added) {
  LabelIds ids;
  {
    auto st = TRY(target.prepare("SELECT id, name FROM labels"));
    while (TRY(st.step())) ids.emplace(st.col<std::string>(1), st.col<int64_t>(0));
  }
  // The index picks the fallback colour, so it counts the source's labels, including those the
  // target already has: a third label with an unusable colour gets palette entry 2 even if the
  // first two were skipped.
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& l = labels[i];
    if (ids.contains(l.name)) continue;
    // The colour reaches the page as a style value; a package's own text is not trusted for that.
    std::string color = annotations::is_label_color(l.color) ? l.color : std::string(annotations::label_palette_color(i));
    auto made = TRY(annotations::insert_label_locked(target, l.name, color));
    if (!l.prompt.empty())
      TRY(annotations::modify_label_locked(target, made.id, made.name, made.color, std::string_view(l.prompt)));
    // Recording the new name at once makes a later source label with the same name reuse this id
    // instead of being inserted again.
    ids.emplace(l.name, made.id);
    added.push_back(l.name);
  }
  return ids;
}

// Names stand in for ids so that lists from two projects can be compared. An annotation with no
// label, or an id missing from the names, starts with an empty name, as in "|box|{}". Equal
// annotations each keep their own entry, so counts matter in a comparison.
std::vector<std::string> annotation_signatures(const std::vector<annotations::Annotation>& list,
                                               const LabelNames& names) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) {
    std::string label;
    if (a.label_id)
      if (auto it = names.find(*a.label_id); it != names.end()) label = it->second;
    out.push_back(label + "|" + a.type + "|" + dump_json(a.data));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<annotations::Annotation> map_package_annotations(const std::vector<annotations::Annotation>& list,
                                                             const LabelNames& source_names,
                                                             const LabelIds& target_ids) {
  std::vector<annotations::Annotation> out = list;
  for (auto& a : out) {
    // Starts as none for each annotation, so a source id never slips through, where the same
    // number could mean another label. With 3 -> "car" in the source and "car" -> 12 in the
    // target, label 3 becomes 12.
    std::optional<int64_t> carried;
    if (a.label_id)
      if (auto n = source_names.find(*a.label_id); n != source_names.end())
        if (auto t = target_ids.find(n->second); t != target_ids.end()) carried = t->second;
    a.label_id = carried;
  }
  return out;
}

namespace {

// The first column of the statement's first row, or none when there is no row.
template <class T, class... A>
Result<std::optional<T>> query_cached(support::Db& db, support::StmtCache* cache, std::string_view sql,
                                      const A&... args) {
  auto st = TRY(support::StmtCache::get(cache, db, sql));
  TRY(st->bind_all(args...));
  if (!TRY(st->step())) return std::optional<T>{};
  return std::optional<T>(st->template col<T>(0));
}

}  // namespace

Result<std::optional<int64_t>> find_image_by_hash(support::Db& db, std::string_view hash, support::StmtCache* cache) {
  return query_cached<int64_t>(db, cache, "SELECT id FROM images WHERE hash = ?1", hash);
}

Result<bool> image_exists(support::Db& db, int64_t image_id, support::StmtCache* cache) {
  return TRY(query_cached<int64_t>(db, cache, "SELECT 1 FROM images WHERE id = ?1", image_id)).has_value();
}

Result<std::optional<std::string>> image_hash(support::Db& db, int64_t image_id, support::StmtCache* cache) {
  return query_cached<std::string>(db, cache, "SELECT hash FROM images WHERE id = ?1", image_id);
}

// The value type is itself optional, which gives two levels: the outer one says whether a row came
// back, the inner one whether its value was null.
Result<std::optional<int64_t>> latest_annotation_update(support::Db& db, int64_t image_id, support::StmtCache* cache) {
  // MAX over no rows is one row holding null.
  auto latest = TRY(query_cached<std::optional<int64_t>>(
      db, cache, "SELECT MAX(updated_at) FROM annotations WHERE image_id = ?1", image_id));
  if (!latest) return fail(AppError::database("Query returned no rows"));
  return *latest;
}

std::optional<fs::path> resolve_package_image_path(const fs::path& package_dir, std::string_view stored) {
  std::string text(stored);
  // Done before the path is split, because on Linux a backslash is an ordinary character and
  // "images\..\x" would pass as a single name.
  std::replace(text.begin(), text.end(), '\\', '/');
  // System calls stop at a zero byte, so the name checked here would differ from the one opened.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel(text);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  bool first = true;
  for (const auto& part : rel) {
    const std::string s = part.string();
    // Refused even where the path would stay inside, as in "images/../a.png".
    if (s == "..") return std::nullopt;
    // "C:" at the front is a drive on the computer the package came from.
    if (first && s.size() >= 2 && s[1] == ':' &&
        ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
      return std::nullopt;
    first = false;
  }
  std::error_code ec;
  // The root is resolved as well, since the containment test compares it with a fully resolved
  // file path.
  fs::path root = fs::canonical(package_dir, ec);
  if (ec) return std::nullopt;
  // Resolving needs an existing file, so a missing one ends as none here.
  fs::path file = fs::canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // A link inside the package may point anywhere; only what stays inside counts.
  if (file == root || !path_is_within(root, file)) return std::nullopt;
  if (!fs::is_regular_file(fs::status(file, ec)) || ec) return std::nullopt;
  return file;
}

}  // namespace tagloom::packages
