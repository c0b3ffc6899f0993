#pragma once
// Pre-labelling: a run's model over every waiting image without annotations, stored as "model".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "training/jobs.hpp"
#include "training/predict.hpp"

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

// Status "todo" and no annotation of any source, by ascending id.
Result<std::vector<PrelabelImage>> query_unlabelled_todo_images(state::Project& project);
json serialize_prelabel_summary(const PrelabelSummary& s);

// Asks about one request's images, handing each answer to `answer` with its image id; returns the
// label ids that the answers' class indexes stand for.
using AskPrelabel =
    std::function<Result<std::vector<int64_t>>(const std::vector<PredictionImage>& images, const PredictionFn& answer)>;
// The loop of every pre-labelling: the waiting images in requests of `chunk`, "prelabel-progress"
// after each, each request's rows (source `source`) stored in one transaction. Only answers for
// images of the current request count; a second answer for one image replaces the first.
Result<PrelabelSummary> prelabel_waiting_images(lib::AppHandle& app, state::Project& project, size_t chunk,
                                                double conf, std::string_view source, const AskPrelabel& ask);

// Sends the images in requests of 16, reports "prelabel-progress" to `app`, and stores each
// request's images in one transaction. Image statuses stay as they are.
Result<PrelabelSummary> run_prelabel_all(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt,
                                         Predictor& predictor, int64_t run_id, double conf);

}  // namespace tagloom::training
