/*
 * Decodes, checks and stores the keypoint template: a list of point names and the index pairs that
 * join them, both kept as JSON text in a table row. Loading writes the built-in template when the
 * table is empty, so a load can be a write. Decoding checks only JSON shapes; the rules on names,
 * counts and lines are applied in replace_keypoint_template, which holds the project lock and one
 * transaction from its read of the current template to its commit.
 */
#include "annotations/keypoints.hpp"

#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::annotations {

namespace {

AppError keypoint_error(const char* text) { return AppError::message(i18n::translate(text)); }

// Empty lists and blank names are accepted here; replace_keypoint_template drops the blanks and
// enforces the limits.
std::expected<std::vector<std::string>, std::string> decode_points(const json& v) {
  if (!v.is_array()) return std::unexpected(support::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(support::invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Only the shape and the number type are checked. [[0, 1], [5, 5]] decodes even if there is no
// point 5, and the pair that joins a point to itself is refused later, in
// replace_keypoint_template.
std::expected<std::vector<std::array<uint64_t, 2>>, std::string> decode_skeleton(const json& v) {
  if (!v.is_array()) return std::unexpected(support::invalid_type(v, "a sequence"));
  std::vector<std::array<uint64_t, 2>> out;
  for (const auto& pair : v) {
    if (!pair.is_array()) return std::unexpected(support::invalid_type(pair, "an array of length 2"));
    if (pair.size() != 2)
      return std::unexpected("invalid length " + std::to_string(pair.size()) + ", expected an array of length 2");
    std::array<uint64_t, 2> p{};
    for (size_t i = 0; i < 2; ++i) {
      auto r = support::ArgDecode<uint64_t>::decode(pair[i]);
      if (!r) return std::unexpected(r.error());
      p[i] = *r;
    }
    out.push_back(p);
  }
  return out;
}

json points_json(const std::vector<std::string>& points) {
  json arr = json::array();
  for (const auto& p : points) arr.push_back(p);
  return arr;
}

json skeleton_json(const std::vector<std::array<uint64_t, 2>>& skeleton) {
  json arr = json::array();
  for (const auto& p : skeleton) arr.push_back(json::array({p[0], p[1]}));
  return arr;
}

// Adds a row and leaves existing ones alone. Since reading takes the row with the lowest id, a
// caller that wants the new template to count must empty the table first.
Status insert_template(support::Db& db, const Template& t) {
  std::string points, skeleton;
  try {
    // dump() throws on text that is not valid UTF-8; the catch turns that into a Status like any
    // other failure, before anything is written.
    points = points_json(t.points).dump();
    skeleton = skeleton_json(t.skeleton).dump();
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
  TRY(db.execute("INSERT INTO keypoint_templates (name, points_json, skeleton_json) VALUES (?1, ?2, ?3)", t.name,
                 points, skeleton));
  return {};
}

}  // namespace

// Named in the interface's language when it is first stored: the names are the project's own from
// then on (shown, exported), like a class name.
Template builtin_template() {
  using i18n::translate;
  // The pairs are zero-based positions in the name list: {5, 7} joins 左肩 to 左肘. Reordering the
  // names would silently redraw the skeleton and change which point each stored triple belongs to.
  return {translate("COCO 人体 17 点"),
          {translate("鼻子"), translate("左眼"), translate("右眼"), translate("左耳"), translate("右耳"),
           translate("左肩"), translate("右肩"), translate("左肘"), translate("右肘"), translate("左腕"),
           translate("右腕"), translate("左髋"), translate("右髋"), translate("左膝"), translate("右膝"),
           translate("左踝"), translate("右踝")},
          {{15, 13}, {13, 11}, {16, 14}, {14, 12}, {11, 12}, {5, 11}, {6, 12}, {5, 6}, {5, 7}, {6, 8},
           {7, 9},   {8, 10},  {1, 2},   {0, 1},   {0, 2},   {1, 3},  {2, 4},  {3, 5}, {4, 6}}};
}

json template_to_json(const Template& t) {
  json j = json::object();
  j["name"] = t.name;
  j["points"] = points_json(t.points);
  j["skeleton"] = skeleton_json(t.skeleton);
  return j;
}

// Goes through template_to_json, so the two forms cannot drift apart in their fields.
sorted_json template_value(const Template& t) { return sorted_json(template_to_json(t)); }

// The array form needs exactly three elements, in the order name, points, skeleton; no field has a
// default in either form.
std::expected<Template, std::string> decode_template(const json& v) {
  Template t;
  if (v.is_array()) {
    if (v.size() != 3)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Template with 3 elements");
    if (!v[0].is_string()) return std::unexpected(support::invalid_type(v[0], "a string"));
    t.name = v[0].get<std::string>();
    auto points = decode_points(v[1]);
    if (!points) return std::unexpected(points.error());
    t.points = std::move(*points);
    auto skeleton = decode_skeleton(v[2]);
    if (!skeleton) return std::unexpected(skeleton.error());
    t.skeleton = std::move(*skeleton);
    return t;
  }
  if (!v.is_object()) return std::unexpected(support::invalid_type(v, "struct Template"));
  auto name = v.find("name");
  auto pts = v.find("points");
  auto skel = v.find("skeleton");
  // Only the type is checked at this stage. The name is read at the end, once the iterator is
  // known to point at something, so faults in present fields are reported before missing ones.
  if (name != v.end() && !name->is_string()) return std::unexpected(support::invalid_type(*name, "a string"));
  if (pts != v.end()) {
    auto points = decode_points(*pts);
    if (!points) return std::unexpected(points.error());
    t.points = std::move(*points);
  }
  if (skel != v.end()) {
    auto skeleton = decode_skeleton(*skel);
    if (!skeleton) return std::unexpected(skeleton.error());
    t.skeleton = std::move(*skeleton);
  }
  if (name == v.end()) return std::unexpected(std::string("missing field `name`"));
  if (pts == v.end()) return std::unexpected(std::string("missing field `points`"));
  if (skel == v.end()) return std::unexpected(std::string("missing field `skeleton`"));
  t.name = name->get<std::string>();
  return t;
}

Result<std::optional<Template>> read_stored_keypoint_template(support::Db& db) {
  auto st = TRY(db.prepare("SELECT name, points_json, skeleton_json FROM keypoint_templates ORDER BY id LIMIT 1"));
  if (!TRY(st.step())) return std::optional<Template>{};
  Template t;
  t.name = st.col<std::string>(0);
  // Each column is decoded on its own, and one that does not parse leaves its list empty instead
  // of failing the load. A row with an unreadable skeleton still yields its name and points.
  if (auto p = parse_json_strict(st.col<std::string>(1)); p)
    if (auto points = decode_points(*p)) t.points = std::move(*points);
  if (auto s = parse_json_strict(st.col<std::string>(2)); s)
    if (auto skeleton = decode_skeleton(*s)) t.skeleton = std::move(*skeleton);
  return std::optional<Template>(std::move(t));
}

Result<Template> load_keypoint_template_locked(support::Db& db) {
  if (auto stored = TRY(read_stored_keypoint_template(db))) return std::move(*stored);
  Template t = builtin_template();
  // A failed insert is returned as the error, so a caller never gets a built-in template that was
  // not stored.
  TRY(insert_template(db, t));
  return t;
}

Result<Template> load_keypoint_template(state::Project& project) {
  // The lock lives until the function returns, which covers both the read and the insert that may
  // follow it.
  auto [lock, db] = project.lock();
  return load_keypoint_template_locked(db);
}

Status replace_keypoint_template(state::Project& project, Template t) {
  // Old position -> new position once blank names are gone.
  std::vector<std::string> points;
  // -1 marks a dropped name. The names "a", " ", "b" give moved = {0, -1, 1}, so the line {0, 2}
  // becomes {0, 1} and the line {0, 1} is refused.
  std::vector<int64_t> moved(t.points.size(), -1);
  for (size_t i = 0; i < t.points.size(); ++i) {
    std::string_view name = trim_unicode(t.points[i]);
    if (name.empty()) continue;
    moved[i] = static_cast<int64_t>(points.size());
    points.emplace_back(name);
  }
  // Counted after the blanks are gone: 101 entries with one blank among them pass as 100, and a
  // list of blanks alone is refused as empty.
  const size_t n = points.size();
  if (n == 0) return fail(keypoint_error("至少要有 1 个关键点"));
  if (n > kMaxKeypoints) return fail(keypoint_error("关键点最多 100 个"));
  std::vector<std::array<uint64_t, 2>> skeleton;
  skeleton.reserve(t.skeleton.size());
  for (const auto& [i, j] : t.skeleton) {
    // The bounds tests must stay in front of moved[i] and moved[j], which would otherwise read
    // outside the vector. The indices are unsigned, so there is no lower bound to test.
    if (i >= moved.size() || j >= moved.size() || i == j || moved[i] < 0 || moved[j] < 0)
      return fail(keypoint_error("骨架连线里有不存在的点"));
    skeleton.push_back({static_cast<uint64_t>(moved[i]), static_cast<uint64_t>(moved[j])});
  }
  std::string name(trim_unicode(t.name));
  if (name.empty()) name = i18n::translate("自定义");

  // Taken only after the input checks, so a refused template never waits for the project. Locals
  // are destroyed in reverse order, so the transaction ends while the lock is still held.
  auto [lock, db] = project.lock();
  auto tx = TRY(support::Transaction::begin(db));
  // In a project without a template this stores the built-in one first, inside this transaction,
  // so m is then 17.
  Template current = TRY(load_keypoint_template_locked(db));
  const size_t m = current.points.size();
  // Stored annotations hold one x, y, v triple per point by position, so a new count would no
  // longer fit them. Going from 17 to 18 is refused once a single keypoint annotation exists; with
  // equal counts, names and lines may change freely.
  if (n != m) {
    int64_t c = TRY(db.query_value<int64_t>("SELECT COUNT(*) FROM annotations WHERE type = 'keypoints'"));
    if (c > 0)
      return fail(AppError::message(i18n::tr("已经有 {n} 个关键点标注，不能把点数从 {from} 改成 {to}。只能改点的名字和连线",
                                             {{"n", std::to_string(c)}, {"from", std::to_string(m)}, {"to", std::to_string(n)}})));
  }
  // Clearing before inserting keeps the table at one row. Both statements sit in the transaction,
  // so the old template is lost only if the new one is committed.
  TRY(db.execute("DELETE FROM keypoint_templates"));
  TRY(insert_template(db, Template{name, std::move(points), std::move(skeleton)}));
  return tx.commit();
}

}  // namespace tagloom::annotations
