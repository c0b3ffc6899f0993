#pragma once
// Detection from the English prompts of the project's labels, without a trained model: on one
// image, and as pre-labelling of every waiting image.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "training/detections.hpp"
#include "training/jobs.hpp"
#include "training/predictor.hpp"
#include "training/prelabel.hpp"

namespace tagloom::training {

struct TextQuery {
  size_t label_index = 0;  // position of the label in read_labels' order
  std::string text;
};

struct TextQueries {
  std::vector<TextQuery> queries;
  std::vector<int64_t> label_ids;  // one per label, whether or not it gave a query
};

// Each label's prompt split at , ; ， ； — or, with no prompt, its ASCII name with - and _ as
// spaces, or the suggested prompt of a Chinese name. Fails when there is no label, or when no
// label gives a query (naming the labels that lack a prompt).
Result<TextQueries> build_text_queries(state::Project& project);

// The "text" request for `images` (id, full path); sends nothing.
sorted_json build_text_request(const TextQueries& q, double conf, bool seg,
                               const std::vector<std::pair<int64_t, std::filesystem::path>>& images);

// One image's detections with label ids; stores nothing.
Result<Detections> text_detect_one_image(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                         int64_t image_id, double conf, const LogSink& log);

// Every waiting image without annotations, in requests of 8, stored with the source "text";
// reports "prelabel-progress" to `app`. Image statuses stay as they are.
Result<PrelabelSummary> run_text_prelabel_all(lib::AppHandle& app, state::Project& project,
                                              const runtime::Runtime& rt, Predictor& predictor, double conf,
                                              const LogSink& log);

}  // namespace tagloom::training
