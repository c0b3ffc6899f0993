/*
 * Converts annotations between JSON and the Annotation struct and checks their geometry against an
 * image's size. Decoding looks only at JSON types and required fields, so a decoded annotation can
 * still carry an unknown type or a box outside the image; validate_annotation catches those and is
 * a separate call. The decoders report failure as plain text in std::expected, while validation
 * returns a translated AppError. No state is kept between calls.
 */
#include "annotations/annotation.hpp"

#include <cmath>

#include "i18n/translate.hpp"

namespace tagloom::annotations {

namespace {

AppError msg(const char* text) { return AppError::message(i18n::translate(text)); }

// A JSON array of finite numbers, or none.
std::optional<std::vector<double>> finite_numbers(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number()) return std::nullopt;
    double d = e.get<double>();
    // A NaN compares false with everything, so it would slip through range tests such as x < -1 in
    // validate_annotation; it has to be stopped here.
    if (!std::isfinite(d)) return std::nullopt;
    out.push_back(d);
  }
  return out;
}

// Null is a success that holds an empty optional. Callers test the outer value for failure and the
// inner one for "no label".
std::expected<std::optional<int64_t>, std::string> decode_label(const json& v) {
  if (v.is_null()) return std::optional<int64_t>{};
  auto r = support::ArgDecode<int64_t>::decode(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<int64_t>(*r);
}

std::expected<std::optional<double>, std::string> decode_score(const json& v) {
  if (v.is_null()) return std::optional<double>{};
  // Integers pass too (1 becomes 1.0), and no range such as 0 to 1 is enforced.
  if (!v.is_number()) return std::unexpected(support::invalid_type(v, "f64"));
  return std::optional<double>(v.get<double>());
}

std::expected<std::string, std::string> decode_text(const json& v) {
  if (!v.is_string()) return std::unexpected(support::invalid_type(v, "a string"));
  return v.get<std::string>();
}

}  // namespace

std::optional<KeypointsData> decode_keypoints_data(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto b = data.find("box");
  auto k = data.find("kpts");
  if (b == data.end() || k == data.end()) return std::nullopt;
  auto box = finite_numbers(*b);
  auto kpts = finite_numbers(*k);
  // The two null tests must come before the sizes are read. An empty kpts array passes, since 0 %
  // 3 is 0, while 7 numbers are refused.
  if (!box || !kpts || box->size() != 4 || kpts->size() % 3 != 0) return std::nullopt;
  KeypointsData out;
  for (int i = 0; i < 4; ++i) out.box[i] = (*box)[static_cast<size_t>(i)];
  out.kpts = std::move(*kpts);
  return out;
}

Status validate_annotation(const Annotation& a, uint32_t width, uint32_t height) {
  // A 640 x 480 image gives limits of 641 and 481. Widening to double before adding 1 keeps the
  // largest uint32_t from wrapping to 0.
  const double w_max = static_cast<double>(width) + 1, h_max = static_cast<double>(height) + 1;
  // A point exactly on a limit counts as inside: x = 641 passes for a width of 640, and so does x
  // = -1.
  auto outside = [&](double x, double y) { return x < -1 || y > h_max || x > w_max || y < -1; };
  if (a.type == "bbox") {
    auto v = finite_numbers(a.data);
    if (!v || v->size() != 4) return fail(msg("矩形框数据格式不对"));
    double x = (*v)[0], y = (*v)[1], w = (*v)[2], h = (*v)[3];
    // The far edge is tested, not the width alone: at width 640, x = 600 with w = 41 ends on 641
    // and passes, w = 42 does not. Boxes of zero or negative size are refused with the same
    // message.
    if (y < -1 || x < -1 || w <= 0 || h <= 0 || x + w > w_max || y + h > h_max)
      return fail(msg("矩形框超出了图片范围"));
    return {};
  }
  if (a.type == "polygon") {
    if (!a.data.is_array()) return fail(msg("多边形数据格式不对"));
    // finite_numbers gives the same empty answer for every fault, so non-numbers are picked out
    // first to get the format message instead of the one about too few points.
    for (const auto& e : a.data)
      if (!e.is_number()) return fail(msg("多边形数据格式不对"));
    auto v = finite_numbers(a.data);
    // Six numbers make three x, y pairs. The even count also matters to the loop below, which
    // reads i + 1 on each step and would run past the end with 7 numbers.
    if (!v || v->size() < 6 || v->size() % 2 != 0) return fail(msg("多边形至少要有 3 个点"));
    for (size_t i = 0; i < v->size(); i += 2)
      if (outside((*v)[i], (*v)[i + 1])) return fail(msg("多边形超出了图片范围"));
    return {};
  }
  if (a.type == "keypoints") {
    auto k = decode_keypoints_data(a.data);
    if (!k) return fail(msg("关键点数据格式不对"));
    double x = k->box[0], y = k->box[1], w = k->box[2], h = k->box[3];
    if (x < -1 || y < -1 || x + w > w_max || y + h > h_max || w <= 0 || h <= 0)
      return fail(msg("关键点目标的框超出了图片范围"));
    for (size_t i = 0; i < k->kpts.size(); i += 3) {
      double v = k->kpts[i + 2];
      if (v != 0 && v != 1 && v != 2) return fail(msg("关键点可见性只能是 0、1、2"));
      // A point with visibility 0 may hold any finite coordinates; its position is not checked.
      if (v != 0 && outside(k->kpts[i], k->kpts[i + 1])) return fail(msg("关键点超出了图片范围"));
    }
    return {};
  }
  // Free-form data is stored and sent back as it came: bounded like any JSON the program reads.
  if ((a.type == "tag" || a.type == "mask") && !json_depth_within(a.data))
    return fail(AppError::json(json_too_deep_text()));
  // The label id is the one thing a tag must have. Whether a label with that id exists is not
  // looked up here.
  if (a.type == "tag") {
    if (!a.label_id) return fail(msg("分类标签缺少类别"));
    return {};
  }
  // A mask may come without a label, and its data is not compared with the image size.
  if (a.type == "mask") return {};
  return fail(AppError::message(i18n::tr("不支持的标注类型：{kind}", {{"kind", a.type}})));
}

// Takes either the positional form [labelId, type, data, score, source] or an object with those
// keys, and stops at the first fault. Optional parts that are left out keep the struct's defaults:
// no label, no score and source "manual".
std::expected<Annotation, std::string> decode_annotation(const json& v) {
  Annotation a;
  if (v.is_array()) {
    // [3, "bbox", [10, 20, 30, 40]] is long enough, because only the trailing score and source can
    // be dropped. A missing label must be written as null to hold its place.
    if (v.size() < 3 || v.size() > 5) {
      if (v.size() > 5) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Annotation with 5 elements");
    }
    auto label = decode_label(v[0]);
    if (!label) return std::unexpected(label.error());
    a.label_id = *label;
    auto type = decode_text(v[1]);
    if (!type) return std::unexpected(type.error());
    a.type = std::move(*type);
    a.data = v[2];
    if (v.size() > 3) {
      auto score = decode_score(v[3]);
      if (!score) return std::unexpected(score.error());
      a.score = *score;
    }
    if (v.size() > 4) {
      auto source = decode_text(v[4]);
      if (!source) return std::unexpected(source.error());
      a.source = std::move(*source);
    }
    return a;
  }
  if (!v.is_object()) return std::unexpected(support::invalid_type(v, "struct Annotation"));
  // Keys in ascending order, so the first bad one reported is the same whatever the input's order.
  bool has_type = false, has_data = false;
  // The value is copied without a look inside, so this step cannot produce a type error; the shape
  // is left to validate_annotation.
  if (auto it = v.find("data"); it != v.end()) {
    a.data = *it;
    has_data = true;
  }
  if (auto it = v.find("labelId"); it != v.end()) {
    auto label = decode_label(*it);
    if (!label) return std::unexpected(label.error());
    a.label_id = *label;
  }
  if (auto it = v.find("score"); it != v.end()) {
    auto score = decode_score(*it);
    if (!score) return std::unexpected(score.error());
    a.score = *score;
  }
  if (auto it = v.find("source"); it != v.end()) {
    auto source = decode_text(*it);
    if (!source) return std::unexpected(source.error());
    a.source = std::move(*source);
  }
  if (auto it = v.find("type"); it != v.end()) {
    auto type = decode_text(*it);
    if (!type) return std::unexpected(type.error());
    a.type = std::move(*type);
    has_type = true;
  }
  // Absent fields are reported only after every present one has decoded, so an object with a
  // malformed score and no type gets the score's error.
  if (!has_type) return std::unexpected(std::string("missing field `type`"));
  if (!has_data) return std::unexpected(std::string("missing field `data`"));
  return a;
}

// All five keys are written every time, with null for an absent label or score, which
// decode_annotation reads back as absent.
json annotation_to_json(const Annotation& a) {
  json j = json::object();
  j["labelId"] = a.label_id ? json(*a.label_id) : json(nullptr);
  j["type"] = a.type;
  j["data"] = a.data;
  j["score"] = a.score ? json(*a.score) : json(nullptr);
  j["source"] = a.source;
  return j;
}

json annotations_to_json(const std::vector<Annotation>& list) {
  json arr = json::array();
  for (const auto& a : list) arr.push_back(annotation_to_json(a));
  return arr;
}

// Builds the same five fields as annotation_to_json, but separately, so a field added to one has
// to be added to the other as well.
sorted_json annotations_value(const std::vector<Annotation>& list) {
  sorted_json arr = sorted_json::array();
  for (const auto& a : list) {
    sorted_json j = sorted_json::object();
    j["labelId"] = a.label_id ? sorted_json(*a.label_id) : sorted_json(nullptr);
    j["type"] = a.type;
    j["data"] = sorted_json(a.data);
    j["score"] = a.score ? sorted_json(*a.score) : sorted_json(nullptr);
    j["source"] = a.source;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace tagloom::annotations
