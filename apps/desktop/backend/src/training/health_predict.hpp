#pragma once
// A run's model over the images of a health check, through the persistent predictor process.
#include <cstdint>
#include <vector>

#include "health/compare.hpp"
#include "lib/progress.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "training/jobs.hpp"

namespace tagloom::training {

// Predicts `image_ids` (ascending) at a confidence of 0.05 in requests of at most 16 images and
// returns every answered image's boxes, possibly none. The model's class names are mapped to the
// project's labels by exact name, adding the missing labels. Reports (done, total) to `progress`.
Result<health::Predictions> predict_for_health_check(state::Project& project, runtime::Runtime& rt,
                                                     Predictor& predictor, int64_t run_id,
                                                     const std::vector<int64_t>& image_ids,
                                                     lib::ProgressEmitter& progress);

}  // namespace tagloom::training
