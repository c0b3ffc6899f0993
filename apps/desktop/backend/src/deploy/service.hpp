#pragma once
// The inference service package: the worker's service template, the run's model as ONNX, the
// user's settings and the documents of the user's language, in one folder for a site computer.
#include <cstdint>
#include <string>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::deploy {

// The five template files, checked and copied in this order.
inline constexpr const char* kServiceTemplate[] = {"service.py", "requirements.txt", "run.bat", "run.sh", "README.md"};

// config.json: the settings with `model` set, keys sorted at every level, two-space indent, no
// final line break. Fails with `Json` for settings that are neither an object nor null.
Result<std::string> service_config_text(const json& config);

// The blocking part of `build_service`, after the run checks; returns `out_dir`.
Result<std::string> build_service(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt,
                                  int64_t run_id, const json& config, const std::string& out_dir);

}  // namespace tagloom::deploy
