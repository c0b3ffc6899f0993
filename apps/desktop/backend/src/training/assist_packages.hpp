#pragma once
// The extra Python modules that segmentation, text prompts and automatic masking need.
#include "runtime/command_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"

namespace tagloom::training {

// Makes sure "transformers" and "scipy" import in the chosen interpreter, installing a missing
// one through `log`. Remembers the last interpreter that passed, so later calls cost nothing.
Status check_assist_packages(const runtime::Runtime& rt, const runtime::LogFn& log);

}  // namespace tagloom::training
