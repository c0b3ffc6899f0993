#pragma once
// Which runs a target can take, and the export of a run's best.pt to model.onnx.
#include <cstdint>
#include <string>

#include "runtime/command_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "training/runs.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::training {

enum class DeployTarget { Export, ServicePackage, LiveValidation };

// "segment", "pose", "classify" or "detect" for a trained run, from its configured model.
std::string_view run_model_task(const RunRecord& run);

Status check_run_capability(state::Project& project, int64_t run_id, DeployTarget target);

// Runs the worker's "export" job; returns the path of model.onnx. Exports of one run wait for
// each other.
Result<std::string> export_run_onnx(state::Project& project, const runtime::Runtime& rt, int64_t run_id,
                                    const runtime::LogFn& log);

}  // namespace tagloom::training
