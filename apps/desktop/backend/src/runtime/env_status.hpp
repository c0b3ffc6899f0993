#pragma once
// What the Python environment and the graphics card look like, for the settings page.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::runtime {

// How long the environment check and each nvidia-smi run may take before they are killed.
struct EnvLimits {
  std::chrono::milliseconds check{std::chrono::minutes(10)};
  std::chrono::milliseconds gpu{std::chrono::seconds(30)};
};

struct GpuInfo {
  std::string name;
  uint64_t vram_mb = 0;
  std::string driver;
  std::string cuda;  // empty when the driver names no CUDA version
  bool operator==(const GpuInfo&) const = default;
};

json gpu_info_to_json(const GpuInfo& g);
// Compact JSON of the card.
std::string serialize_gpu_info(const GpuInfo& g);

// The PyTorch wheel variant for a CUDA version text: cu130, cu128, cu126, cu118 or cpu.
std::string cuda_wheel_variant(std::string_view cuda);
// Reads nvidia-smi's query line and its banner; none when there is no usable card.
std::optional<GpuInfo> parse_gpu_query(std::string_view query_out);
std::string parse_cuda_version(std::string_view banner_out);
// Runs nvidia-smi twice (query, then banner). None when it is missing, fails or hangs.
std::optional<GpuInfo> probe_gpu(std::chrono::milliseconds limit = EnvLimits{}.gpu);

// The worker's "env" object for the chosen interpreter, cached per interpreter path.
Result<json> check_python_env(Runtime& rt, bool refresh, const EnvLimits& limits = {});
// The whole status reply; never fails, problems end up in its members.
json collect_env_status(Runtime& rt, bool refresh, const EnvLimits& limits = {});

}  // namespace tagloom::runtime
