#pragma once
// ONNX detectors trained elsewhere, brought in as finished runs of engine "external".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::evaltools {

struct ExternalModel {
  std::string name;
  std::string kind;
  std::vector<std::string> classes;
  uint32_t img_size = 0;
  std::optional<std::vector<uint32_t>> use_classes;
};

// The object with its camelCase keys, or the positional array of 4 or 5 elements.
std::expected<ExternalModel, std::string> read_external_model(const json& v);

// One of the output layouts the worker knows.
bool known_model_kind(std::string_view kind);

// The descriptor the worker reads beside model.onnx: pretty-printed, keys in byte order.
std::string model_json_text(const ExternalModel& model, const std::string& source);
Status write_model_json(const std::filesystem::path& folder, const ExternalModel& model, const std::string& source);

// Copies `path` into a new folder "外部_<time>" (then "_1", "_2" …, each taken by an exclusive
// create) under the project's runs and registers it as a finished run; returns its id.
Result<int64_t> import_onnx(state::Project& project, const std::string& path, const ExternalModel& model);

// Rewrites an imported run's model.json and its stored classes, name and kind.
Status update_external(state::Project& project, int64_t run_id, const ExternalModel& model);

}  // namespace tagloom::evaltools

#include "support/json_decode.hpp"

namespace tagloom::support {
template <>
struct ArgDecode<evaltools::ExternalModel> {
  static std::expected<evaltools::ExternalModel, std::string> decode(const json& v) {
    return evaltools::read_external_model(v);
  }
};
}  // namespace tagloom::support
