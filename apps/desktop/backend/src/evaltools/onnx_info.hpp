#pragma once
// What an ONNX file is, as the worker's "onnx-info" reads it, before its import.
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::evaltools {

// Keeps a copy of an object whose type is exactly "onnx"; a later one replaces it.
void on_onnx_info_message(const json& message, std::optional<json>& kept);

// The worker's last "onnx" message for the file at `path`; needs no project.
Result<json> run_onnx_info(const runtime::Runtime& rt, const std::string& path);

}  // namespace tagloom::evaltools
