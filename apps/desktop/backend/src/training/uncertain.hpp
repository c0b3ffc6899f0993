#pragma once
// The waiting images ranked by how unsure a run's model is about them.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "training/detections.hpp"
#include "training/jobs.hpp"

namespace tagloom::training {

struct UncertainImage {
  int64_t image_id = 0;
  double score = 0;    // higher: less sure; always finite
  std::string detail;  // Chinese, never translated
};

// By the first two tags when there is a tag, else by the boxes' scores.
UncertainImage score_prediction(int64_t image_id, const ModelPrediction& p);

// At most 5000 "todo" images (lowest ids first), 16 per request at 0.05, reporting
// "prelabel-progress"; one row per answer, highest score first (ties in arrival order), cut to
// max(limit, 1). "没有未标注的图片" when nothing waits.
Result<std::vector<UncertainImage>> score_uncertain_images(lib::AppHandle& app, state::Project& project,
                                                           const runtime::Runtime& rt, Predictor& predictor,
                                                           int64_t run_id, uint64_t limit);
// [{imageId, score, detail}, ...]
json uncertain_images_json(const std::vector<UncertainImage>& rows);

}  // namespace tagloom::training
