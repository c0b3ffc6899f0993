/*
 * Keeps a project's class labels: it checks names and colours, reads and writes the labels table,
 * and maps a model's class indices to label ids. Inserts and edits end in the _locked functions,
 * which validate for themselves, so callers that already hold the lock get the same checks as
 * those using the plain variants. ensure_labels returns ids in the order of the names it was
 * given, the positional form that remap_prediction_labels takes.
 */
#include "annotations/labels.hpp"

#include <utf8proc.h>

#include <array>
#include <cmath>
#include <unordered_map>

#include "annotations/prompts.hpp"
#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::annotations {

namespace {

constexpr std::array<const char*, 6> kPalette = {"#3d8bfd", "#e5534b", "#2fb67c", "#e7a33e", "#9b7bf2", "#14b8a6"};

AppError no_label() { return AppError::message(i18n::translate("类别不存在")); }

// Runs one write and keeps SQLite's result code for the conflict mapping.
struct WriteOutcome {
  // error has meaning only when code is not SQLITE_OK, and changes only when it is.
  int code = SQLITE_OK;
  AppError error;
  int64_t changes = 0;
};

template <class... A>
WriteOutcome write(support::Db& db, std::string_view sql, const A&... args) {
  WriteOutcome out;
  auto r = db.execute(sql, args...);
  if (r) {
    out.changes = *r;
  } else {
    // Read straight after the failed call, because a later database call may replace the last
    // code.
    out.code = support::last_error_code();
    out.error = r.error();
  }
  return out;
}

}  // namespace

// Takes each character's length from its first byte alone, without checking the UTF-8. With "a猫b"
// and n = 2 it steps over 1 and then 3 bytes and returns "a猫". Text shorter than n comes back
// whole.
std::string take_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The clamp covers a character cut off at the end of the text, whose first byte promises more
    // bytes than remain.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

json label_to_json(const LabelInfo& l) {
  json j = json::object();
  j["id"] = l.id;
  j["name"] = l.name;
  j["color"] = l.color;
  j["count"] = l.count;
  j["prompt"] = l.prompt;
  j["description"] = l.description;
  return j;
}

json labels_to_json(const std::vector<LabelInfo>& list) {
  json arr = json::array();
  for (const auto& l : list) arr.push_back(label_to_json(l));
  return arr;
}

sorted_json label_value(const LabelInfo& l) {
  return {{"id", l.id},         {"name", l.name},     {"color", l.color},
          {"count", l.count},   {"prompt", l.prompt}, {"description", l.description}};
}

// Counting in a subquery keeps labels that no annotation uses, with a count of 0. The lock is held
// until the last row has been read.
Result<std::vector<LabelInfo>> read_labels(state::Project& project) {
  auto [lock, db] = project.lock();
  // A count per label over its range of the label_id index: about half the time of one grouped
  // pass, which materialises every group before the join.
  auto st = TRY(db.prepare(
      "SELECT l.id, l.name, l.color, (SELECT COUNT(*) FROM annotations a WHERE a.label_id = l.id),\n"
      "       l.prompt, l.description FROM labels l ORDER BY l.sort, l.id"));
  std::vector<LabelInfo> out;
  while (TRY(st.step())) {
    // Filled by position: the SELECT list, the column numbers and the field order of LabelInfo
    // have to change together.
    out.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<int64_t>(3),
                   st.col<std::string>(4), st.col<std::string>(5)});
  }
  return out;
}

bool is_name_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

namespace {
// Calls f(code point, byte length) for each character; an invalid byte counts as itself.
template <class F>
void each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // utf8proc returns a negative number for an invalid sequence. Advancing by one byte keeps the
    // loop moving, and 0xFFFD is not a name control, so such a byte passes has_name_control and is
    // copied unchanged by controls_to_spaces.
    size_t len = n <= 0 ? 1 : static_cast<size_t>(n);
    f(n <= 0 ? char32_t(0xFFFD) : char32_t(cp), i, len);
    i += len;
  }
}
}  // namespace

bool has_name_control(std::string_view name) {
  bool control = false;
  each_char(name, [&](char32_t cp, size_t, size_t) { control = control || is_name_control(cp); });
  return control;
}

std::string controls_to_spaces(std::string_view name) {
  std::string out;
  // The result never outgrows the input: a control becomes one space whatever its length, so the
  // three bytes of U+2028 shrink to one.
  out.reserve(name.size());
  each_char(name, [&](char32_t cp, size_t at, size_t len) {
    if (is_name_control(cp))
      out += ' ';
    else
      out.append(name.substr(at, len));
  });
  return out;
}

Result<std::string> validate_label_name(std::string_view name) {
  // The checks below run on the trimmed text, and their order picks the message: a 41-character
  // name with a line break inside is reported as too long.
  std::string_view t = trim_unicode(name);
  if (t.empty()) return fail(AppError::message(i18n::translate("类别名不能为空")));
  if (char_count(t) > kLabelNameMax) return fail(AppError::message(i18n::translate("类别名不能超过 40 个字")));
  if (has_name_control(t)) return fail(AppError::message(i18n::translate("类别名不能包含换行等控制字符")));
  return std::string(t);
}

AppError map_label_conflict(const AppError& db_error, int sqlite_code, std::string_view name) {
  // SQLite puts the primary code in the low byte of an extended one. A unique violation is 2067,
  // and 2067 & 0xFF is 19, which is SQLITE_CONSTRAINT; without the mask the comparison would miss
  // it.
  if ((sqlite_code & 0xFF) == SQLITE_CONSTRAINT)
    return AppError::message(i18n::tr("类别「{name}」已存在", {{"name", name}}));
  return db_error;
}

// Wraps after the six entries, so index 7 gives the same colour as index 1. The view points at
// static text and stays valid.
std::string_view label_palette_color(size_t index) { return kPalette[index % kPalette.size()]; }

bool is_label_color(std::string_view c) {
  // The length is tested first, so c[0] and begin() + 1 are never used on an empty string.
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

namespace {
Status check_label_color(std::string_view color) {
  if (!is_label_color(color)) return fail(AppError::message(i18n::translate("类别颜色要写成 #rrggbb")));
  return {};
}
}  // namespace

Result<LabelInfo> insert_label(state::Project& project, std::string_view name, std::string_view color) {
  // Checked before the lock so that bad input fails without waiting for it. The locked variant
  // checks again, and an already trimmed name passes through it unchanged.
  std::string trimmed = TRY(validate_label_name(name));
  TRY(check_label_color(color));
  auto [lock, db] = project.lock();
  return insert_label_locked(db, trimmed, color);
}

Result<LabelInfo> insert_label_locked(support::Db& db, std::string_view name, std::string_view color) {
  std::string trimmed = TRY(validate_label_name(name));
  TRY(check_label_color(color));
  // COALESCE makes the first label of an empty table sort 1. The value is read and used in two
  // statements, so the lock must cover both, or two labels could get the same place.
  int64_t sort = TRY(db.query_value<int64_t>("SELECT COALESCE(MAX(sort), 0) + 1 FROM labels"));
  // A name without a suggestion, such as one in plain ASCII, is stored with an empty prompt.
  std::string prompt = suggest_prompt(trimmed).value_or("");
  auto w = write(db, "INSERT INTO labels (name, color, sort, prompt) VALUES (?1, ?2, ?3, ?4)", trimmed, color, sort,
                 prompt);
  if (w.code != SQLITE_OK) return fail(map_label_conflict(w.error, w.code, trimmed));
  // Built from the values just written, without reading the row back. The row id must be taken
  // before another insert on this connection replaces it.
  return LabelInfo{db.last_insert_rowid(), trimmed, std::string(color), 0, prompt, ""};
}

Status modify_label(state::Project& project, int64_t id, std::string_view name, std::string_view color,
                    std::optional<std::string_view> prompt) {
  auto [lock, db] = project.lock();
  return modify_label_locked(db, id, name, color, prompt);
}

Status modify_label_locked(support::Db& db, int64_t id, std::string_view name, std::string_view color,
                           std::optional<std::string_view> prompt) {
  std::string trimmed = TRY(validate_label_name(name));
  TRY(check_label_color(color));
  auto w = write(db, "UPDATE labels SET name = ?2, color = ?3 WHERE id = ?1", id, trimmed, color);
  if (w.code != SQLITE_OK) return fail(map_label_conflict(w.error, w.code, trimmed));
  // SQLite counts matched rows even when the values stay the same, so saving a label unchanged is
  // not mistaken for a missing id.
  if (w.changes == 0) return fail(no_label());
  // No prompt leaves the stored one alone, while an empty prompt clears it.
  if (prompt) {
    TRY(db.execute("UPDATE labels SET prompt = ?2 WHERE id = ?1", id, take_chars(trim_unicode(*prompt), kLabelPromptMax)));
  }
  return {};
}

Status set_label_description(state::Project& project, int64_t id, std::string_view description) {
  // Text over the limit is cut, not refused, and trimming comes first so outer blanks do not use
  // up the 500 characters.
  std::string text = take_chars(trim_unicode(description), kLabelDescriptionMax);
  auto [lock, db] = project.lock();
  auto changed = TRY(db.execute("UPDATE labels SET description = ?2 WHERE id = ?1", id, text));
  if (changed == 0) return fail(no_label());
  return {};
}

Result<std::vector<int64_t>> ensure_labels(state::Project& project, const std::vector<std::string>& names) {
  auto labels = TRY(read_labels(project));
  std::unordered_map<std::string, int64_t> by_name;
  for (const auto& l : labels) by_name.emplace(l.name, l.id);
  std::vector<int64_t> ids;
  ids.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Stored names are trimmed, so " cat" means the label "cat".
    std::string key(trim_unicode(names[i]));
    if (auto it = by_name.find(key); it != by_name.end()) {
      ids.push_back(it->second);
      continue;
    }
    // The colour follows the position in names, not the number of labels made: if only the third
    // name is new, it gets the third colour.
    auto made = TRY(insert_label(project, key, kPalette[i % kPalette.size()]));
    // Lets a repeated name find the label just made. For "cat", "dog", "cat" the first and last
    // ids are equal, and no second insert runs into the name conflict.
    by_name.emplace(made.name, made.id);
    ids.push_back(made.id);
  }
  return ids;
}

training::Detections remap_prediction_labels(training::ModelPrediction&& p, const std::vector<int64_t>& ids) {
  training::Detections out;
  const double n = static_cast<double>(ids.size());
  out.boxes.reserve(p.boxes.size());
  for (auto& b : p.boxes) {
    // Compared as a float first: converting a non-finite or huge value to an integer is undefined.
    if (!std::isfinite(b.cls)) continue;
    // Negative classes count as 0 and fractions are cut: with three ids, 2.9 maps to ids[2] and
    // 3.0 is dropped. After these tests the cast to size_t is in range.
    double c = b.cls < 0 ? 0 : std::trunc(b.cls);
    if (c >= n) continue;
    out.boxes.push_back({ids[static_cast<size_t>(c)], b.x, b.y, b.w, b.h, b.score});
  }
  // Kept polygons stay in their order, and their points are moved out rather than copied, so the
  // prediction must not be used for them afterwards.
  out.polygons.reserve(p.polygons.size());
  for (auto& g : p.polygons)
    if (g.cls < ids.size()) out.polygons.push_back({std::move(g.points), ids[g.cls], g.score});
  out.tags.reserve(p.tags.size());
  for (auto& t : p.tags)
    if (t.cls < ids.size()) out.tags.push_back({ids[t.cls], t.score});
  // The target structs differ in field order: boxes and tags begin with the label id, polygons and
  // poses with their points.
  out.poses.reserve(p.poses.size());
  for (auto& q : p.poses)
    if (q.cls < ids.size()) out.poses.push_back({std::move(q.kpts), q.x, q.y, q.w, q.h, ids[q.cls], q.score});
  return out;
}

}  // namespace tagloom::annotations
