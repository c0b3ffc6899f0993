#include "health/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "i18n/translate.hpp"

namespace tagloom::health {

double box_iou(double x1, double y1, double w1, double h1, double x2, double y2, double w2, double h2) {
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

double iou(const AnnotationBox& a, const PredictedBox& p) { return box_iou(a.x, a.y, a.w, a.h, p.x, p.y, p.w, p.h); }

std::array<double, 4> box_of(const AnnotationBox& a) { return {a.x, a.y, a.w, a.h}; }

// A finding on an annotation that a prediction overlaps.
Issue matched_issue(const char* kind, int64_t image_id, const AnnotationBox& a, const PredictedBox& p, double overlap,
                    std::string detail) {
  Issue i;
  i.kind = kind;
  i.image_id = image_id;
  i.label_id = a.label_id;
  i.pred_label_id = p.label_id;
  i.bbox = box_of(a);
  i.score = p.score;
  i.iou = overlap;
  i.detail = std::move(detail);
  return i;
}

}  // namespace

Issue missing_annotation_issue(int64_t image_id, const PredictedBox& p, const LabelNames& names) {
  Issue i;
  i.kind = "missing";
  i.image_id = image_id;
  i.pred_label_id = p.label_id;
  i.bbox = std::array<double, 4>{p.x, p.y, p.w, p.h};
  i.score = p.score;
  i.detail = i18n::tr("模型认为这里有「{label}」（{score}），但没有标注",
                      {{"label", label_name(p.label_id, names)}, {"score", fixed_text(p.score, 2)}});
  return i;
}

std::vector<Issue> compare_with_model(const std::vector<AnnotationBox>& boxes, const Predictions& predictions,
                                      const LabelNames& names) {
  std::unordered_map<int64_t, std::vector<const AnnotationBox*>> by_image;
  for (auto& b : boxes) by_image[b.image_id].push_back(&b);
  static const std::vector<const AnnotationBox*> kNone;
  std::vector<Issue> out;
  for (auto& [image_id, preds] : predictions) {  // std::map: ascending id
    auto it = by_image.find(image_id);
    const auto& anns = it == by_image.end() ? kNone : it->second;
    std::set<size_t> reported;
    for (auto& p : preds) {
      if (p.score < 0.5) continue;
      if (anns.empty()) {
        out.push_back(missing_annotation_issue(image_id, p, names));
        continue;
      }
      size_t best = 0;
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
      if (a.label_id && *a.label_id == p.label_id) {
        if (best_iou < 0.6 && p.score >= 0.7) {
          out.push_back(matched_issue("loose_box", image_id, a, p, best_iou,
                                      i18n::tr("和模型预测的框只重合 {pct}%，框可能画偏或画得太大太小",
                                               {{"pct", fixed_text(best_iou * 100, 0)}})));
        }
      } else if (best_iou >= 0.5 && reported.insert(best).second) {
        out.push_back(matched_issue("wrong_class", image_id, a, p, best_iou,
                                    i18n::tr("标的是「{label}」，模型认为是「{pred}」（{score}）",
                                             {{"label", label_name(a.label_id, names)},
                                              {"pred", label_name(p.label_id, names)},
                                              {"score", fixed_text(p.score, 2)}})));
      }
    }
    for (auto* a : anns) {
      double best = -1;
      for (auto& p : preds)
        if (p.score >= 0.05) best = std::max(best, iou(*a, p));
      if (best < 0.1) {
        Issue i;
        i.kind = "extra_box";
        i.image_id = image_id;
        i.label_id = a->label_id;
        i.bbox = box_of(*a);
        i.detail = i18n::tr("标了「{label}」，但模型在这里什么都没看到，可能标错了", {{"label", label_name(a->label_id, names)}});
        out.push_back(std::move(i));
      }
    }
  }
  return out;
}

}  // namespace tagloom::health
