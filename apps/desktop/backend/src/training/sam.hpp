#pragma once
// Segmentation outlines through the predictor: one outline from clicks and a box, and outlines
// inside boxes found elsewhere.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "training/detections.hpp"
#include "training/jobs.hpp"
#include "training/predictor.hpp"

namespace tagloom::training {

using SamPoint = std::array<double, 3>;  // x, y, 1 on the object / 0 on the background
using SamBox = std::array<double, 4>;    // x1, y1, x2, y2

struct SamResult {
  std::vector<double> points;  // x1, y1, x2, y2, ...
  std::vector<double> box;     // as the worker sends it; the editor reads x, y, w, h
  double score = 0;
};

// Fails with "请先在图上点一下目标，或者框选" before anything else when there is no prompt.
Result<SamResult> run_sam_prompt(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                 int64_t image_id, const std::vector<SamPoint>& points,
                                 const std::optional<SamBox>& box, const LogSink& log);
// {points, box, score}
json sam_result_json(const SamResult& r);

// The detections as rectangles with label ids (their class names become labels) and, in a
// segmentation project, SAM's outlines inside them. Only a label that cannot be made fails it:
// when outlining fails the rectangles stay and `log` says why.
Result<Detections> sam_outline_boxes(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                     int64_t image_id, const std::vector<PlatformDetection>& detections,
                                     const LogSink& log);

}  // namespace tagloom::training
