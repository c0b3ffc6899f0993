#pragma once
// A run's model on images through the predictor, and its predictions as annotation rows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "annotations/annotation.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "training/detections.hpp"
#include "training/jobs.hpp"

namespace tagloom::training {

struct PredictionImage {
  int64_t id = 0;
  std::filesystem::path path;  // full path
};

// model.onnx for an imported ("external") run, best.pt for a trained one; "这次训练没有产出模型"
// when that file is missing.
Result<std::filesystem::path> find_run_weights(state::Project& project, int64_t run_id);

// Called once per "pred" message, with the message's id (-1 when it carries no 64-bit integer).
using PredictionFn = std::function<void(int64_t id, ModelPrediction&& prediction)>;
// One "predict" request for `images` (never empty); returns the model's class names from "done"
// (empty when it gives no list of texts). The threshold is the worker's to apply.
Result<std::vector<std::string>> run_prediction(Predictor& predictor, const runtime::Runtime& rt,
                                                const std::filesystem::path& weights,
                                                const std::vector<PredictionImage>& images, double conf,
                                                const PredictionFn& on_image);

// The model's predictions for one image with label ids; the model's classes become labels.
// Stores nothing else.
Result<Detections> predict_one_image(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                     int64_t run_id, int64_t image_id, double conf);

// {boxes, polys, tags, poses}; numbers that are not finite as null.
json detections_to_json(const Detections& d);

// New rows for one image of `width` x `height` pixels, all of one kind chosen by the project's
// task and what the record holds. Shapes are clipped to the image so that the editor can save
// them again; an entry with a coordinate that is not finite, or left without area, is dropped.
Result<std::vector<annotations::Annotation>> predictions_to_annotations(state::Project& project, const Detections& d,
                                                                        double tag_threshold, std::string_view source,
                                                                        uint32_t width, uint32_t height);

}  // namespace tagloom::training
