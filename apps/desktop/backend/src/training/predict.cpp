/*
 * Sends images to the predictor with a run's weights and turns the answers into label-based
 * detections, JSON or annotation rows. For one image the path is: find the weights, resolve the
 * stored image path, collect the "pred" message, make labels from the class names in "done", then
 * map the prediction to those label ids. Conversion to rows is a separate step that needs the
 * image size, because it cuts shapes to the image. It yields rows of a single kind even when the
 * detections hold several.
 */
#include "training/predict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "training/predictor.hpp"
#include "training/runs.hpp"

namespace tagloom::training {

namespace {

// JSON has no way to write NaN or infinity, so both become null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json nums(const std::vector<double>& v) {
  json a = json::array();
  for (double x : v) a.push_back(num(x));
  return a;
}

// The unsigned test comes first because is_number_integer also holds for unsigned values.
// 9223372036854775808 is one above the int64 range and gives -1 instead of wrapping to a negative
// id; a text or 5.0 gives -1 as well.
int64_t message_id(const json& m) {
  auto it = m.find("id");
  if (it == m.end()) return -1;
  if (it->is_number_integer() && it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : -1;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return -1;
}

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The image rectangle from 0 to w and 0 to h, with both far edges included. w and h must not be
// negative, since std::clamp needs its lower limit to be no greater than its upper one.
struct Bounds {
  double w, h;
  double cx(double x) const { return std::clamp(x, 0.0, w); }
  double cy(double y) const { return std::clamp(y, 0.0, h); }

  // [x, y, w, h] inside the image, or none when it is not finite or has no area there.
  std::optional<std::array<double, 4>> box(double x, double y, double bw, double bh) const {
    // The far corner is computed before clipping, so cutting the left side also shortens the box:
    // in an image 100 wide, x = -10 with width 30 becomes x = 0 with width 20. The sums are tested
    // too, because two finite numbers can add up to infinity.
    double x2 = x + bw, y2 = y + bh;
    if (!all_finite({x, y, bw, bh, x2, y2})) return std::nullopt;
    double x1 = cx(x), y1 = cy(y);
    x2 = cx(x2);
    y2 = cy(y2);
    if (x2 <= x1 || y2 <= y1) return std::nullopt;
    return std::array<double, 4>{x1, y1, x2 - x1, y2 - y1};
  }

  // The points moved inside the image, or none when fewer than three are left or no area is.
  std::optional<std::vector<double>> polygon(std::vector<double> pts) const {
    // Six numbers are three points, the fewest that can enclose an area; an odd count would leave
    // an x without its y.
    if (pts.size() < 6 || pts.size() % 2 != 0 || !all_finite(pts)) return std::nullopt;
    for (size_t i = 0; i < pts.size(); i += 2) {
      pts[i] = cx(pts[i]);
      pts[i + 1] = cy(pts[i + 1]);
    }
    // Twice the signed area by the shoelace sum; j wraps to the first point to close the outline.
    // (0,0), (4,0), (4,3) gives 12, for an area of 6. The sign depends on the drawing direction,
    // hence std::abs. It runs after clamping, so a polygon wholly beyond one edge collapses to a
    // line and is dropped.
    double area2 = 0;
    for (size_t i = 0; i < pts.size(); i += 2) {
      size_t j = (i + 2) % pts.size();
      area2 += pts[i] * pts[j + 1] - pts[j] * pts[i + 1];
    }
    if (!(std::abs(area2) > 0)) return std::nullopt;
    return pts;
  }

  // Triples of x, y and visibility. A point outside the image is moved to the edge rather than
  // removed, so the count and order of the points stay the same. An empty list passes.
  std::optional<std::vector<double>> keypoints(std::vector<double> kpts) const {
    if (kpts.size() % 3 != 0 || !all_finite(kpts)) return std::nullopt;
    for (size_t i = 0; i < kpts.size(); i += 3) {
      kpts[i] = cx(kpts[i]);
      kpts[i + 1] = cy(kpts[i + 1]);
      // The store takes visibility 0, 1 or 2 only: another value from a model is brought into range.
      kpts[i + 2] = std::clamp(std::round(kpts[i + 2]), 0.0, 2.0);
    }
    return kpts;
  }
};

json box_json(const std::array<double, 4>& b) { return json::array({b[0], b[1], b[2], b[3]}); }

// Unlike nums, this does not replace values that are not finite; callers pass numbers that Bounds
// has already tested.
json doubles(const std::vector<double>& v) {
  json a = json::array();
  for (double x : v) a.push_back(x);
  return a;
}

annotations::Annotation row(int64_t label, double score, std::string type, json data, std::string_view source) {
  annotations::Annotation a;
  a.label_id = label;
  a.type = std::move(type);
  a.data = std::move(data);
  a.score = score;
  a.source = std::string(source);
  return a;
}

}  // namespace

Result<std::filesystem::path> find_run_weights(state::Project& project, int64_t run_id) {
  auto run = TRY(find_run(project, run_id));
  auto path = run.file(run.external() ? "model.onnx" : "best.pt");
  // With an error code, exists does not throw: a path that cannot be examined is treated like a
  // missing file.
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec))
    return fail(AppError::message(i18n::translate("这次训练没有产出模型")));
  return *path;
}

Result<std::vector<std::string>> run_prediction(Predictor& predictor, const runtime::Runtime& rt,
                                                const std::filesystem::path& weights,
                                                const std::vector<PredictionImage>& images, double conf,
                                                const PredictionFn& on_image) {
  sorted_json request;
  request["cmd"] = "predict";
  request["weights"] = weights.string();
  // A threshold that is not finite is sent as null, leaving the worker without a number for it.
  request["conf"] = std::isfinite(conf) ? sorted_json(conf) : sorted_json(nullptr);
  auto& list = request["images"] = sorted_json::array();
  for (const auto& img : images) list.push_back(sorted_json{{"id", img.id}, {"path", img.path.string()}});
  auto done = TRY(send_predictor_request(predictor, rt, request, [&](const json& m) {
    if (!m.is_object()) return;
    auto type = m.find("type");
    if (type == m.end() || !type->is_string() || type->get_ref<const std::string&>() != "pred") return;
    // Runs while the request is still waiting for "done", so predictions arrive one by one before
    // the class names are known.
    if (on_image) on_image(message_id(m), parse_inference_result(m));
  }));
  std::vector<std::string> classes;
  auto it = done.find("classes");
  if (it == done.end() || !it->is_array()) return classes;
  for (const auto& c : *it) {
    // Skipping one bad name would shift the positions of those after it, so a single entry that is
    // not text empties the whole list.
    if (!c.is_string()) return std::vector<std::string>{};
    classes.push_back(c.get<std::string>());
  }
  return classes;
}

Result<Detections> predict_one_image(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                     int64_t run_id, int64_t image_id, double conf) {
  auto weights = TRY(find_run_weights(project, run_id));
  auto stored = TRY(images::lookup_image_path(project, image_id)).first;
  PredictionImage img{image_id, images::resolve_stored_path(project.folder, stored)};
  // Stays empty when no "pred" arrives, which then counts as an image without detections rather
  // than an error.
  ModelPrediction last;
  // The last "pred" counts, whatever id it carries: the request held this one image only.
  auto classes = TRY(run_prediction(predictor, rt, weights, {img}, conf,
                                    [&](int64_t, ModelPrediction&& p) { last = std::move(p); }));
  // Labels are ensured only after the request has succeeded, so a failed prediction adds none.
  auto ids = TRY(annotations::ensure_labels(project, classes));
  return annotations::remap_prediction_labels(std::move(last), ids);
}

json detections_to_json(const Detections& d) {
  json out = json::object();
  auto& boxes = out["boxes"] = json::array();
  for (const auto& b : d.boxes)
    boxes.push_back(json{{"labelId", b.label_id}, {"x", num(b.x)}, {"y", num(b.y)}, {"w", num(b.w)}, {"h", num(b.h)},
                         {"score", num(b.score)}});
  auto& polys = out["polys"] = json::array();
  for (const auto& p : d.polygons)
    polys.push_back(json{{"labelId", p.label_id}, {"points", nums(p.points)}, {"score", num(p.score)}});
  auto& tags = out["tags"] = json::array();
  for (const auto& t : d.tags) tags.push_back(json{{"labelId", t.label_id}, {"score", num(t.score)}});
  auto& poses = out["poses"] = json::array();
  for (const auto& q : d.poses)
    poses.push_back(json{{"labelId", q.label_id},
                         {"box", json::array({num(q.x), num(q.y), num(q.w), num(q.h)})},
                         {"kpts", nums(q.kpts)},
                         {"score", num(q.score)}});
  return out;
}

// Picks the first kind that is present, in the order tags, poses, polygons, boxes, and ignores the
// rest. Before that, a record with boxes alone is reshaped to suit a pose or segment project.
Result<std::vector<annotations::Annotation>> predictions_to_annotations(state::Project& project, const Detections& d,
                                                                        double tag_threshold, std::string_view source,
                                                                        uint32_t width, uint32_t height) {
  const Bounds img{static_cast<double>(width), static_cast<double>(height)};
  std::vector<annotations::Annotation> out;
  const bool boxes_only = !d.boxes.empty() && d.polygons.empty() && d.tags.empty() && d.poses.empty();
  if (boxes_only && project.task == "pose") {
    // Each template point needs three numbers, so 17 points give 51 zeros. With visibility 0 the
    // points are placeholders, and only the box comes from the model.
    auto points = TRY(annotations::load_keypoint_template(project)).points.size();
    json zeros = json::array();
    for (size_t i = 0; i < 3 * points; ++i) zeros.push_back(0.0);
    for (const auto& b : d.boxes)
      if (auto box = img.box(b.x, b.y, b.w, b.h))
        out.push_back(row(b.label_id, b.score, "keypoints", json{{"box", box_json(*box)}, {"kpts", zeros}}, source));
    return out;
  }
  if (boxes_only && project.task == "segment") {
    for (const auto& b : d.boxes) {
      // Cut like a box first: a corner that overflows, or a box without area, drops it.
      auto box = img.box(b.x, b.y, b.w, b.h);
      if (!box) continue;
      auto [x, y, w, h] = *box;
      // The four corners in order around the box: x 10, y 20, w 30, h 40 gives (10,20), (40,20),
      // (40,60), (10,60).
      out.push_back(row(b.label_id, b.score, "polygon", doubles({x, y, x + w, y, x + w, y + h, x, y + h}), source));
    }
    return out;
  }
  // Only the first tag is considered. A score equal to the threshold passes; a lower one or NaN
  // yields no rows at all, even if the record also holds shapes.
  if (!d.tags.empty()) {
    const auto& t = d.tags.front();
    if (t.score >= tag_threshold) out.push_back(row(t.label_id, t.score, "tag", json::array(), source));
    return out;
  }
  if (!d.poses.empty()) {
    for (const auto& q : d.poses) {
      auto box = img.box(q.x, q.y, q.w, q.h);
      auto kpts = img.keypoints(q.kpts);
      // Both parts must survive: a pose with a usable box but a broken keypoint list is dropped
      // whole.
      if (box && kpts)
        out.push_back(row(q.label_id, q.score, "keypoints", json{{"box", box_json(*box)}, {"kpts", doubles(*kpts)}},
                          source));
    }
    return out;
  }
  if (!d.polygons.empty()) {
    for (const auto& p : d.polygons)
      if (auto poly = img.polygon(p.points)) out.push_back(row(p.label_id, p.score, "polygon", doubles(*poly), source));
    return out;
  }
  for (const auto& b : d.boxes)
    if (auto box = img.box(b.x, b.y, b.w, b.h)) out.push_back(row(b.label_id, b.score, "bbox", box_json(*box), source));
  return out;
}

}  // namespace tagloom::training
