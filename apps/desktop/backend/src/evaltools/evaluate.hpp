#pragma once
// Measuring a run's model on the project's current labelled data through the worker's "evaluate".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::evaltools {

using EvalLogFn = std::function<void(const std::string&)>;

// "progress" and "log" become lines of the log; the last "done" decides the mAP50, none when its
// `map50` is not a number.
void on_eval_message(const json& message, const EvalLogFn& log, std::optional<double>& map50);

// The job file: `classes`, `dataset`, `out`, `weights`, pretty-printed, without a final line feed.
std::string eval_job_file_text(const std::vector<std::string>& classes, const std::string& dataset,
                               const std::string& out, const std::string& weights);

// Exports afresh into the run's eval_dataset, runs the job and returns the worker's mAP50,
// stored as the best metric of an external run. A job without a numeric result fails.
Result<double> run_evaluation(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt, int64_t run_id);

}  // namespace tagloom::evaltools
