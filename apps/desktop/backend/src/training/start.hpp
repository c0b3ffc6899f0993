#pragma once
// Starting a training: the request, the run folder with its dataset and config.json, the row,
// the worker and its two reader threads.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dataset_export/records.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "training/jobs.hpp"
#include "training/monitor.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::training {

struct TrainConfig {
  std::string model;
  uint32_t epochs = 0;
  uint32_t img_size = 0;
  uint32_t batch = 0;
  double lr = 0.01;
  std::string device = "auto";
  bool only_reviewed = false;
  dataset_export::SplitRatios ratios;
  std::optional<int64_t> version;
  std::optional<int64_t> base_run;
  json aug;  // null when absent
};

// The object with its camelCase keys, or the array of the eleven values in order (the first
// four required). The texts are the argument reader's.
std::expected<TrainConfig, std::string> read_train_config(const json& v);
// The eleven fields under their keys, defaults filled in.
sorted_json serialize_train_config(const TrainConfig& c);

// "segment", "pose", "classify" or "detect", by the start of the model's name.
std::string_view model_task(std::string_view model);
// Local time as %Y%m%d_%H%M%S.
std::string timestamp_name();

// Everything up to a running worker watched by its monitor; returns the run id.
Result<int64_t> start_training_job(const std::shared_ptr<state::Project>& project, const runtime::Runtime& rt,
                                   const std::shared_ptr<Jobs>& jobs, const TrainConfig& config,
                                   TrainEventFn on_event);

}  // namespace tagloom::training

#include "support/json_decode.hpp"

namespace tagloom::support {
template <>
struct ArgDecode<training::TrainConfig> {
  static std::expected<training::TrainConfig, std::string> decode(const json& v) {
    return training::read_train_config(v);
  }
};
}  // namespace tagloom::support
