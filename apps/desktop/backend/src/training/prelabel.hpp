#pragma once
// Pre-labelling: a run's model over every waiting image without annotations, stored as "model".
#include <cstdint>
#include <filesystem>
#include <vector>

#include "annotations/annotation.hpp"
#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "training/jobs.hpp"

namespace tagloom::training {

struct PrelabelSummary {
  uint64_t images = 0;  // images that got at least one annotation
  uint64_t boxes = 0;   // annotations stored, of every kind
};

struct PrelabelImage {
  int64_t id = 0;
  std::filesystem::path path;  // full path
  uint32_t width = 0, height = 0;
};

// One image's rows from the model, as a request's answer gives them.
struct ImageModelRows {
  int64_t image_id = 0;
  std::vector<annotations::Annotation> rows;
};
// Stores one request's rows in one transaction (each image's model rows replaced) and counts them.
Status store_prelabel_chunk(state::Project& project, const std::vector<ImageModelRows>& chunk,
                            PrelabelSummary& sum);

// Status "todo" and no annotation of any source, by ascending id.
Result<std::vector<PrelabelImage>> query_unlabelled_todo_images(state::Project& project);
json serialize_prelabel_summary(const PrelabelSummary& s);

// Sends the images in requests of 16, reports "prelabel-progress" to `app`, and stores each
// request's images in one transaction. Image statuses stay as they are.
Result<PrelabelSummary> run_prelabel_all(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt,
                                         Predictor& predictor, int64_t run_id, double conf);

}  // namespace tagloom::training
