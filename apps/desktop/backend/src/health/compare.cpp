/*
 * Sets a model's predictions against the annotations of the same image and turns their
 * disagreements into Issue records. compare_with_model first goes from predictions to annotations,
 * which yields missing, loose_box and wrong_class, then from annotations back to predictions,
 * which yields extra_box. The helpers fill an Issue's values before calling finding_text, since
 * the text is made from those values.
 */
#include "health/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "i18n/translate.hpp"

namespace tagloom::health {

double box_iou(double x1, double y1, double w1, double h1, double x2, double y2, double w2, double h2) {
  // Negative when the boxes lie apart and 0 when they just touch. Returning before the division
  // also covers boxes without area, so the divisor below is positive. Two 10×10 boxes shifted by 5
  // in x give 50 / (100 + 100 - 50), about 0.33.
  double iw = std::min(x1 + w1, x2 + w2) - std::max(x1, x2);
  double ih = std::min(y1 + h1, y2 + h2) - std::max(y1, y2);
  if (iw <= 0 || ih <= 0) return 0;
  return (iw * ih) / (w1 * h1 + w2 * h2 - iw * ih);
}

std::string fixed_text(double v, int decimals) {
  // glibc's printf rounds the exact binary value, an exact half to the even digit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

namespace {

std::string label_name(const std::optional<int64_t>& id, const LabelNames& names) {
  if (id) {
    auto it = names.find(*id);
    if (it != names.end()) return it->second;
  }
  return i18n::translate("未分类");
}

// The model's own class name goes first, as a prediction may name a class that has no label id in
// the project.
std::string predicted_name(const Issue& i, const LabelNames& names) {
  if (i.pred_label && !i.pred_label->empty()) return *i.pred_label;
  return label_name(i.pred_label_id, names);
}

double iou(const AnnotationBox& a, const PredictedBox& p) { return box_iou(a.x, a.y, a.w, a.h, p.x, p.y, p.w, p.h); }

std::array<double, 4> box_of(const AnnotationBox& a) { return {a.x, a.y, a.w, a.h}; }

void set_prediction(Issue& i, const PredictedBox& p) {
  i.pred_label_id = p.label_id;
  // An empty name leaves pred_label unset, and predicted_name then looks the id up.
  if (!p.label.empty()) i.pred_label = p.label;
  i.score = p.score;
}

// A finding on an annotation that a prediction overlaps.
Issue matched_issue(const char* kind, int64_t image_id, const AnnotationBox& a, const PredictedBox& p, double overlap,
                    const LabelNames& names) {
  Issue i;
  i.kind = kind;
  i.image_id = image_id;
  i.label_id = a.label_id;
  set_prediction(i, p);
  i.bbox = box_of(a);
  i.iou = overlap;
  i.detail = finding_text(i, names);
  return i;
}

}  // namespace

std::string finding_text(const Issue& i, const LabelNames& names) {
  auto score = [&] { return fixed_text(i.score.value_or(0), 2); };
  auto pct = [&] { return fixed_text(i.iou.value_or(0) * 100, 0); };
  if (i.kind == "missing")
    return i18n::tr("模型认为这里有「{label}」（{score}），但没有标注",
                    {{"label", predicted_name(i, names)}, {"score", score()}});
  if (i.kind == "loose_box")
    return i18n::tr("和模型预测的框只重合 {pct}%，框可能画偏或画得太大太小", {{"pct", pct()}});
  if (i.kind == "wrong_class")
    return i18n::tr("标的是「{label}」，模型认为是「{pred}」（{score}）",
                    {{"label", label_name(i.label_id, names)}, {"pred", predicted_name(i, names)}, {"score", score()}});
  if (i.kind == "extra_box")
    return i18n::tr("标了「{label}」，但模型在这里什么都没看到，可能标错了", {{"label", label_name(i.label_id, names)}});
  if (i.kind == "tiny_box") {
    std::array<double, 4> b = i.bbox.value_or(std::array<double, 4>{});
    return i18n::tr("{w}×{h} 像素，模型很难学到", {{"w", fixed_text(b[2], 0)}, {"h", fixed_text(b[3], 0)}});
  }
  if (i.kind == "no_label") return i18n::translate("这个框没有类别，不会用于训练");
  if (i.kind == "dup_box") return i18n::tr("和另一个同类框重叠 {pct}%，可能重复标了", {{"pct", pct()}});
  return {};
}

Issue missing_annotation_issue(int64_t image_id, const PredictedBox& p, const LabelNames& names) {
  Issue i;
  i.kind = "missing";
  i.image_id = image_id;
  set_prediction(i, p);
  i.bbox = std::array<double, 4>{p.x, p.y, p.w, p.h};
  i.detail = finding_text(i, names);
  return i;
}

std::vector<Issue> compare_with_model(const std::vector<AnnotationBox>& boxes, const Predictions& predictions,
                                      const LabelNames& names) {
  std::unordered_map<int64_t, std::vector<const AnnotationBox*>> by_image;
  for (auto& b : boxes) by_image[b.image_id].push_back(&b);
  static const std::vector<const AnnotationBox*> kNone;
  std::vector<Issue> out;
  // An image without an entry in `predictions` yields nothing, while one with an empty list has
  // all its annotations reported as extra_box.
  for (auto& [image_id, preds] : predictions) {  // std::map: ascending id
    auto it = by_image.find(image_id);
    const auto& anns = it == by_image.end() ? kNone : it->second;
    // Positions in `anns` that already have a wrong_class finding, so several predictions on one
    // annotation report it once.
    std::set<size_t> reported;
    for (auto& p : preds) {
      if (p.score < 0.5) continue;
      if (anns.empty()) {
        out.push_back(missing_annotation_issue(image_id, p, names));
        continue;
      }
      size_t best = 0;
      // Starts below any real overlap so that `best` is set even when no annotation touches the
      // prediction.
      double best_iou = -1;
      for (size_t k = 0; k < anns.size(); ++k) {
        double v = iou(*anns[k], p);
        if (v >= best_iou) {  // a tie goes to the later annotation
          best_iou = v;
          best = k;
        }
      }
      if (best_iou < 0.3) {
        out.push_back(missing_annotation_issue(image_id, p, names));
        continue;
      }
      const AnnotationBox& a = *anns[best];
      // An annotation without a label is not a match even if the prediction has no label id
      // either; it falls to the wrong_class branch. With equal labels, overlap 0.45 and score 0.8
      // give loose_box, while score 0.65 gives nothing.
      if (a.label_id && a.label_id == p.label_id) {
        if (best_iou < 0.6 && p.score >= 0.7)
          out.push_back(matched_issue("loose_box", image_id, a, p, best_iou, names));
      } else if (best_iou >= 0.5 && reported.insert(best).second) {
        out.push_back(matched_issue("wrong_class", image_id, a, p, best_iou, names));
      }
    }
    for (auto* a : anns) {
      // Here a score of 0.05 is enough, against 0.5 above, and the class is ignored: a prediction
      // scored 0.2 that overlaps by 0.15 already keeps the annotation from being reported.
      double best = -1;
      for (auto& p : preds)
        if (p.score >= 0.05) best = std::max(best, iou(*a, p));
      if (best < 0.1) {
        Issue i;
        i.kind = "extra_box";
        i.image_id = image_id;
        i.label_id = a->label_id;
        i.bbox = box_of(*a);
        i.detail = finding_text(i, names);
        out.push_back(std::move(i));
      }
    }
  }
  return out;
}

}  // namespace tagloom::health
