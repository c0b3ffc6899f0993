/*
 * Asks the predictor for object outlines, either from a user's clicks and box or from rectangles
 * that another detector found. Both paths check the assist packages, resolve the image path, send
 * one request and keep the last matching message, while other messages go to the log forwarder.
 * They differ in failure: the prompt path returns the error, the rectangle path falls back to the
 * rectangles alone. Class names become label ids before any outlining, so that fallback still has
 * its labels.
 */
#include "training/sam.hpp"

#include <cmath>

#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "training/assist_packages.hpp"

namespace tagloom::training {

namespace {

// JSON has no notation for NaN or infinity, so these are sent as null.
sorted_json sorted_num(double v) { return std::isfinite(v) ? sorted_json(v) : sorted_json(nullptr); }

// Accepts any JSON value: a message that is no object, or whose type is missing or not a string,
// simply does not match.
bool has_type(const json& m, std::string_view type) {
  if (!m.is_object()) return false;
  auto it = m.find("type");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

Result<std::filesystem::path> image_file(state::Project& project, int64_t image_id) {
  auto stored = TRY(images::lookup_image_path(project, image_id)).first;
  return images::resolve_stored_path(project.folder, stored);
}

}  // namespace

Result<SamResult> run_sam_prompt(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                 int64_t image_id, const std::vector<SamPoint>& points,
                                 const std::optional<SamBox>& box, const LogSink& log) {
  // A box alone or points alone are enough; only having neither is refused.
  if (points.empty() && !box) return fail(AppError::message(i18n::translate("请先在图上点一下目标，或者框选")));
  TRY(check_assist_packages(rt, log));
  auto path = TRY(image_file(project, image_id));

  sorted_json request;
  request["cmd"] = "sam";
  request["path"] = path.string();
  auto& pts = request["points"] = sorted_json::array();
  for (const auto& p : points) pts.push_back(sorted_json::array({sorted_num(p[0]), sorted_num(p[1]), sorted_num(p[2])}));
  request["box"] = box ? sorted_json::array({sorted_num((*box)[0]), sorted_num((*box)[1]), sorted_num((*box)[2]), sorted_num((*box)[3])})
                       : sorted_json(nullptr);

  // Filled by the callback, which runs on this thread before the call returns, so no lock is
  // needed. A later "sam" message replaces an earlier one.
  std::optional<json> kept;
  TRY(send_predictor_request(predictor, rt, request, [&](const json& m) {
    if (has_type(m, "sam"))
      kept = m;
    else
      forward_worker_log(log, m);
  }));
  // The request can finish properly without having sent an outline, which is why this is checked
  // apart from the request's own error.
  if (!kept) return fail(AppError::message(i18n::translate("SAM 没有返回结果")));

  SamResult r;
  // `has_type` let only objects through, so `find` is valid here. Missing fields keep their
  // defaults, and a score that is no number stays 0.
  if (auto it = kept->find("points"); it != kept->end()) r.points = json_to_f64_vec(*it);
  if (auto it = kept->find("box"); it != kept->end()) r.box = json_to_f64_vec(*it);
  if (auto it = kept->find("score"); it != kept->end() && it->is_number()) r.score = it->get<double>();
  return r;
}

json sam_result_json(const SamResult& r) {
  auto nums = [](const std::vector<double>& v) {
    json a = json::array();
    for (double x : v) a.push_back(std::isfinite(x) ? json(x) : json(nullptr));
    return a;
  };
  json out = json::object();
  out["points"] = nums(r.points);
  out["box"] = nums(r.box);
  out["score"] = std::isfinite(r.score) ? json(r.score) : json(nullptr);
  return out;
}

Result<Detections> sam_outline_boxes(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                     int64_t image_id, const std::vector<PlatformDetection>& detections,
                                     const LogSink& log) {
  // Gives each distinct name an index in order of first appearance: cat, dog, cat makes `names`
  // {cat, dog} and `cls` {0, 1, 0}. The order has to stay as it is, because the label ids are
  // looked up by these indexes at the end.
  std::vector<std::string> names;
  std::vector<uint64_t> cls;
  cls.reserve(detections.size());
  for (const auto& d : detections) {
    size_t i = 0;
    while (i < names.size() && names[i] != d.name) ++i;
    if (i == names.size()) names.push_back(d.name);
    cls.push_back(i);
  }
  auto ids = TRY(annotations::ensure_labels(project, names));

  ModelPrediction record;
  for (size_t i = 0; i < detections.size(); ++i) {
    const auto& d = detections[i];
    record.boxes.push_back({static_cast<double>(cls[i]), d.x, d.y, d.w, d.h, d.confidence});
  }

  if (project.task == "segment" && !detections.empty()) {
    // The lambda gives `TRY` a function of its own to return from, so an error ends up in
    // `outlines` instead of leaving `sam_outline_boxes`.
    auto outlines = [&]() -> Result<std::vector<ModelPolygon>> {
      TRY(check_assist_packages(rt, log));
      auto path = TRY(image_file(project, image_id));
      sorted_json boxes = sorted_json::array();
      for (size_t i = 0; i < detections.size(); ++i) {
        const auto& d = detections[i];
        // The request wants corners, not sizes: x 10, y 20, w 30, h 40 goes out as 10, 20, 40, 60,
        // followed by class index and confidence.
        boxes.push_back(
            sorted_json::array({sorted_num(d.x), sorted_num(d.y), sorted_num(d.x + d.w), sorted_num(d.y + d.h), cls[i], sorted_num(d.confidence)}));
      }
      sorted_json request;
      request["cmd"] = "sam_boxes";
      request["images"] = sorted_json::array({sorted_json{{"boxes", boxes}, {"id", image_id}, {"path", path.string()}}});
      ModelPrediction last;
      TRY(send_predictor_request(predictor, rt, request, [&](const json& m) {
        if (has_type(m, "pred"))
          last = parse_inference_result(m);
        else
          forward_worker_log(log, m);
      }));
      // When no "pred" message came, this is an empty list and counts as success, so the
      // rectangles stand alone and nothing is logged.
      return std::move(last.polygons);
    }();
    if (outlines) {
      record.polygons = std::move(*outlines);
    } else if (log) {
      log(i18n::tr("SAM 出轮廓失败，先用矩形：{e}", {{"e", format_error(outlines.error())}}));
    }
  }
  // Still needed after a failed outlining: until here the boxes carry indexes into `names`, not
  // label ids.
  return annotations::remap_prediction_labels(std::move(record), ids);
}

}  // namespace tagloom::training
