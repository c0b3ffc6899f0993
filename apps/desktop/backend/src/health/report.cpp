/*
 * Converts a HealthReport to JSON and back and builds the key of a finding. Writing goes through
 * health_report_to_json, with helpers that put null for absent or non-finite numbers. Reading
 * parses the text into keyed JSON first, then health_report_from_json checks types, ranges and
 * required members through Members and the read_ functions; the first failure is returned as an
 * error and no partial report comes out. The member names are spelled out on both sides, so a
 * change to one needs the same change to the other.
 */
#include "health/report.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>

namespace tagloom::health {

namespace {

// JSON has no NaN or infinity, so they become null; for score and iou the reader takes null as no
// value.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json opt_double(const std::optional<double>& v) { return v ? number_or_null(*v) : json(nullptr); }

json issue_json(const Issue& i) {
  json o = json::object();
  o["kind"] = i.kind;
  o["imageId"] = i.image_id;
  o["labelId"] = opt(i.label_id);
  o["predLabelId"] = opt(i.pred_label_id);
  if (i.bbox) {
    json b = json::array();
    for (double v : *i.bbox) b.push_back(number_or_null(v));
    o["bbox"] = std::move(b);
  } else {
    o["bbox"] = nullptr;
  }
  o["score"] = opt_double(i.score);
  o["iou"] = opt_double(i.iou);
  // Left out when unset, unlike the ids above, which are written as null; read_issue accepts both
  // forms.
  if (i.pred_label) o["predLabel"] = *i.pred_label;
  o["detail"] = i.detail;
  o["key"] = i.key;
  return o;
}

json class_json(const ClassStat& c) {
  json o = json::object();
  o["labelId"] = c.label_id;
  o["name"] = c.name;
  o["color"] = c.color;
  o["boxes"] = c.boxes;
  o["images"] = c.images;
  return o;
}

// ---- reading ----

using Err = std::unexpected<AppError>;
Err bad(std::string text) { return fail(AppError::json(std::move(text))); }

std::string type_name(const sorted_json& v) {
  switch (v.type()) {
    case sorted_json::value_t::null: return "null";
    case sorted_json::value_t::boolean: return "boolean";
    case sorted_json::value_t::string: return "string";
    case sorted_json::value_t::array: return "sequence";
    case sorted_json::value_t::object: return "map";
    case sorted_json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

Err wrong(std::string_view field, const sorted_json& v, std::string_view expected) {
  return bad("invalid type: " + type_name(v) + " for `" + std::string(field) + "`, expected " + std::string(expected));
}

// Checks the range before converting, so a value does not wrap: 4294967296 is refused for uint32_t
// and -1 for an unsigned type. Parsed integers without a minus are stored as unsigned, and
// is_number_integer is true for both kinds, so the unsigned case has to be handled first. A number
// written 3.0 is floating point and is refused.
template <class T>
Result<T> read_int(std::string_view field, const sorted_json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<T>::max()))
      return bad("invalid value: integer `" + std::to_string(u) + "` for `" + std::string(field) + "`");
    return T(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return bad("invalid value: integer `" + std::to_string(i) + "` for `" + std::string(field) + "`");
    } else if (i < int64_t(std::numeric_limits<T>::min()) || i > int64_t(std::numeric_limits<T>::max())) {
      return bad("invalid value: integer `" + std::to_string(i) + "` for `" + std::string(field) + "`");
    }
    return T(i);
  }
  return wrong(field, v, "an integer");
}

Result<double> read_double(std::string_view field, const sorted_json& v) {
  if (!v.is_number()) return wrong(field, v, "a number");
  return v.get<double>();
}

Result<std::string> read_string(std::string_view field, const sorted_json& v) {
  if (!v.is_string()) return wrong(field, v, "a string");
  return v.get<std::string>();
}

// `each` turns one element into a Result<T>; the first element that fails ends the read with its
// error, and the elements gathered so far are dropped.
template <class T, class F>
Result<std::vector<T>> read_list(std::string_view field, const sorted_json& v, F&& each) {
  if (!v.is_array()) return wrong(field, v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (auto& e : v) out.push_back(TRY(each(e)));
  return out;
}

// The members of one object, each seen at most once; required ones must all be present.
class Members {
 public:
  // Keeps a view and a reference, so both the record name and the JSON value must outlive the
  // object. check_object comes first so that a wrong type is reported as such and not as a missing
  // field. Members that nobody asks for are ignored.
  Members(std::string_view record, const sorted_json& v) : record_(record), v_(v) {}
  Status check_object() const {
    if (!v_.is_object()) return wrong(record_, v_, std::string("struct ") + std::string(record_));
    return {};
  }
  // Null pointer for an absent member; a member whose value is null gives a valid pointer, so
  // callers test is_null themselves where null is allowed.
  const sorted_json* get(std::string_view name) const {
    auto it = v_.find(std::string(name));
    return it == v_.end() ? nullptr : &*it;
  }
  Result<const sorted_json*> required(std::string_view name) const {
    auto p = get(name);
    if (!p) return bad("missing field `" + std::string(name) + "`");
    return p;
  }

 private:
  std::string_view record_;
  const sorted_json& v_;
};

// An absent member and a null both mean no value, while a value of the wrong type or range is
// still an error.
template <class T>
Result<std::optional<T>> read_opt_int(const Members& m, std::string_view name) {
  auto p = m.get(name);
  if (!p || p->is_null()) return std::optional<T>{};
  return std::optional<T>(TRY(read_int<T>(name, *p)));
}

Result<std::optional<double>> read_opt_double(const Members& m, std::string_view name) {
  auto p = m.get(name);
  if (!p || p->is_null()) return std::optional<double>{};
  return std::optional<double>(TRY(read_double(name, *p)));
}

Result<Issue> read_issue(const sorted_json& v) {
  Members m("Issue", v);
  TRY(m.check_object());
  Issue i;
  i.kind = TRY(read_string("kind", *TRY(m.required("kind"))));
  i.image_id = TRY(read_int<int64_t>("imageId", *TRY(m.required("imageId"))));
  i.label_id = TRY(read_opt_int<int64_t>(m, "labelId"));
  i.pred_label_id = TRY(read_opt_int<int64_t>(m, "predLabelId"));
  // An absent or null box leaves bbox unset; any shape other than four numbers fails the whole
  // report.
  if (auto b = m.get("bbox"); b && !b->is_null()) {
    if (!b->is_array() || b->size() != 4) return bad("invalid value for `bbox`, expected an array of 4 numbers");
    std::array<double, 4> box{};
    for (size_t k = 0; k < 4; ++k) box[k] = TRY(read_double("bbox", (*b)[k]));
    i.bbox = box;
  }
  i.score = TRY(read_opt_double(m, "score"));
  i.iou = TRY(read_opt_double(m, "iou"));
  if (auto p = m.get("predLabel"); p && !p->is_null()) i.pred_label = TRY(read_string("predLabel", *p));
  i.detail = TRY(read_string("detail", *TRY(m.required("detail"))));
  // Optional on reading, so a report without `key` still loads; a null is refused, being no
  // string.
  if (auto k = m.get("key")) i.key = TRY(read_string("key", *k));
  return i;
}

Result<ClassStat> read_class(const sorted_json& v) {
  Members m("ClassStat", v);
  TRY(m.check_object());
  ClassStat c;
  c.label_id = TRY(read_int<int64_t>("labelId", *TRY(m.required("labelId"))));
  c.name = TRY(read_string("name", *TRY(m.required("name"))));
  c.color = TRY(read_string("color", *TRY(m.required("color"))));
  c.boxes = TRY(read_int<int64_t>("boxes", *TRY(m.required("boxes"))));
  c.images = TRY(read_int<int64_t>("images", *TRY(m.required("images"))));
  return c;
}

// A JSON integer written as text: an optional minus, then 0 or digits without a leading zero.
std::optional<int64_t> json_integer_text(const std::string& s) {
  size_t i = s.starts_with('-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  if (s[i] == '0' && s.size() > i + 1) return std::nullopt;
  // strtoll would skip leading blanks and accept a plus sign, so the characters are checked first.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // strtoll reports overflow through errno but does not clear it, so an older ERANGE would
  // otherwise reject a good id.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
  return int64_t(v);
}

}  // namespace

json health_report_to_json(const HealthReport& r) {
  json o = json::object();
  o["createdAt"] = r.created_at;
  o["imagesChecked"] = r.images_checked;
  o["boxesChecked"] = r.boxes_checked;
  o["runId"] = opt(r.run_id);
  o["runName"] = opt(r.run_name);
  json issues = json::array();
  for (auto& i : r.issues) issues.push_back(issue_json(i));
  o["issues"] = std::move(issues);
  json classes = json::array();
  for (auto& c : r.classes) classes.push_back(class_json(c));
  o["classes"] = std::move(classes);
  json sizes = json::array();
  for (auto& [label, n] : r.sizes) sizes.push_back(json::array({label, n}));
  o["sizes"] = std::move(sizes);
  json groups = json::array();
  for (auto& g : r.dup_groups) groups.push_back(json(g));
  o["dupGroups"] = std::move(groups);
  o["suggestions"] = json(r.suggestions);
  // Absent when empty, so a report with no advice reads as the form without it.
  if (!r.advice.empty()) {
    json advice = json::array();
    for (auto& a : r.advice) {
      json values = json::object();
      for (auto& [k, v] : a.values) values[k] = v;
      advice.push_back(json{{"text", a.text}, {"values", std::move(values)}});
    }
    o["advice"] = std::move(advice);
  }
  // Ids are unique and ascending, so members are appended without the search an insert makes.
  json dims = json::object();
  // The cast reaches the container of pairs that object_t is built on, whose emplace_back makes no
  // check for a repeated key.
  auto& members = static_cast<json::object_t::Container&>(dims.get_ref<json::object_t&>());
  members.reserve(r.dims.size());
  for (auto& [id, wh] : r.dims) members.emplace_back(std::to_string(id), json::array({wh.first, wh.second}));
  o["dims"] = std::move(dims);
  return o;
}

std::string health_report_text(const HealthReport& r) { return dump_json(health_report_to_json(r)); }

// Members are read in a fixed sequence, so with several faults the error names the first one met
// here. createdAt, the two counts, issues, classes, sizes, dupGroups and suggestions must be
// present; runId, runName, advice and dims may be absent.
Result<HealthReport> health_report_from_json(const sorted_json& v) {
  Members m("HealthReport", v);
  TRY(m.check_object());
  HealthReport r;
  r.created_at = TRY(read_int<int64_t>("createdAt", *TRY(m.required("createdAt"))));
  r.images_checked = TRY(read_int<uint64_t>("imagesChecked", *TRY(m.required("imagesChecked"))));
  r.boxes_checked = TRY(read_int<uint64_t>("boxesChecked", *TRY(m.required("boxesChecked"))));
  r.run_id = TRY(read_opt_int<int64_t>(m, "runId"));
  if (auto p = m.get("runName"); p && !p->is_null()) r.run_name = TRY(read_string("runName", *p));
  r.issues = TRY(read_list<Issue>("issues", *TRY(m.required("issues")), read_issue));
  r.classes = TRY(read_list<ClassStat>("classes", *TRY(m.required("classes")), read_class));
  using SizePair = std::pair<std::string, int64_t>;
  r.sizes = TRY(read_list<SizePair>(
      "sizes", *TRY(m.required("sizes")), [](const sorted_json& e) -> Result<SizePair> {
        if (!e.is_array() || e.size() != 2) return bad("invalid value for `sizes`, expected pairs of text and count");
        return std::pair{TRY(read_string("sizes", e[0])), TRY(read_int<int64_t>("sizes", e[1]))};
      }));
  r.dup_groups = TRY(read_list<std::vector<int64_t>>(
      "dupGroups", *TRY(m.required("dupGroups")), [](const sorted_json& g) -> Result<std::vector<int64_t>> {
        return read_list<int64_t>("dupGroups", g, [](const sorted_json& e) { return read_int<int64_t>("dupGroups", e); });
      }));
  r.suggestions = TRY(read_list<std::string>("suggestions", *TRY(m.required("suggestions")),
                                             [](const sorted_json& e) { return read_string("suggestions", e); }));
  // A report without the member keeps an empty list, matching the writer, which leaves it out when
  // empty. A null here is an error, as read_list wants an array.
  if (auto a = m.get("advice")) {
    r.advice = TRY(read_list<Advice>("advice", *a, [](const sorted_json& e) -> Result<Advice> {
      Members am("Advice", e);
      TRY(am.check_object());
      Advice out;
      out.text = TRY(read_string("text", *TRY(am.required("text"))));
      if (auto vs = am.get("values")) {
        if (!vs->is_object()) return wrong("values", *vs, "a map");
        for (auto it = vs->begin(); it != vs->end(); ++it)
          out.values.emplace_back(it.key(), TRY(read_string("values", it.value())));
      }
      return out;
    }));
  }
  if (auto d = m.get("dims")) {
    if (!d->is_object()) return wrong("dims", *d, "a map");
    for (auto it = d->begin(); it != d->end(); ++it) {
      // JSON member names are text, so the id is parsed back: a member "12" holding [640, 480]
      // becomes dims[12] = {640, 480}. A name that is no integer fails the whole report.
      auto id = json_integer_text(it.key());
      if (!id) return bad("invalid value: `" + it.key() + "` in `dims`, expected an image id");
      const sorted_json& wh = it.value();
      if (!wh.is_array() || wh.size() != 2) return bad("invalid value in `dims`, expected width and height");
      r.dims[*id] = {TRY(read_int<uint32_t>("dims", wh[0])), TRY(read_int<uint32_t>("dims", wh[1]))};
    }
  }
  return r;
}

Result<HealthReport> parse_health_report(std::string_view text) {
  // Keyed members: `dims` has a member per image with findings, too many for a list searched on
  // every insert.
  auto v = TRY(parse_sorted_json_strict(text));
  return health_report_from_json(v);
}

// Joins kind, image id and rounded box with colons, so a tiny_box on image 12 at 10.4, 20.5 with
// size 3.5 by 5 gives tiny_box:12:10,20,4,5. Label, score and text take no part: the key stays the
// same when they change, and two findings of one kind with the same rounded box on an image share
// it. Without a box the key ends after the second colon.
std::string issue_key(const Issue& issue) {
  std::string key = issue.kind + ":" + std::to_string(issue.image_id) + ":";
  if (!issue.bbox) return key;
  for (size_t k = 0; k < 4; ++k) {
    if (k) key += ',';
    // Halves to the even neighbour, and a value that rounds to zero from below keeps its sign.
    double r = std::nearbyint((*issue.bbox)[k]);
    // Room for the 309 digits of the largest double plus a sign, since %.0f does not switch to an
    // exponent.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    key += buf;
  }
  return key;
}

}  // namespace tagloom::health
