#pragma once
// Where a trained model and the labels disagree: missing, loose, wrongly classed and extra boxes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "health/report.hpp"

namespace tagloom::health {

// One annotation of an image under check reduced to its covering box, in image pixels.
struct AnnotationBox {
  int64_t image_id = 0;
  std::optional<int64_t> label_id;
  double x = 0, y = 0, w = 0, h = 0;
};

// One prediction of a run's model: top-left corner, size, class and confidence. The class is
// the project's label of that name when there is one; `label` is the model's name for it.
struct PredictedBox {
  double x = 0, y = 0, w = 0, h = 0;
  std::optional<int64_t> label_id;
  double score = 0;
  std::string label;
};

using Predictions = std::map<int64_t, std::vector<PredictedBox>>;
using LabelNames = std::unordered_map<int64_t, std::string>;

// Intersection over union of two x, y, w, h boxes; 0 when they do not overlap.
double box_iou(double x1, double y1, double w1, double h1, double x2, double y2, double w2, double h2);
// A number with `decimals` places, an exact half going to the even neighbour.
std::string fixed_text(double v, int decimals);

// A finding's text in the current language, from its kind and values; `names` gives the
// project's label names by id. Empty for a kind this build does not know.
std::string finding_text(const Issue& issue, const LabelNames& names);

Issue missing_annotation_issue(int64_t image_id, const PredictedBox& p, const LabelNames& names);
// Images in ascending id, only those the model answered; per image the prediction-driven findings
// in prediction order, then the extra boxes in annotation order.
std::vector<Issue> compare_with_model(const std::vector<AnnotationBox>& boxes, const Predictions& predictions,
                                      const LabelNames& names);

}  // namespace tagloom::health
