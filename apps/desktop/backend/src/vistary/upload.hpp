#pragma once
// The upload of a detection model trained here to the platform as a custom model: one multipart
// request of a JSON description ("meta") and the run's model.onnx.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::vistary {

// The first path (member names from `value` down) that ends on a number.
std::optional<double> first_number_at(const json& value, std::initializer_list<std::initializer_list<const char*>> paths);

struct UploadMetaInput {
  json classes;                       // model.json's "classes"
  std::string run_name;               // the run folder's name
  std::string project_name;
  std::string task;
  json config;                        // the run's configuration
  std::optional<double> best_map50;
  json eval;                          // null without one
  std::string name;                   // as typed
};
// The description sent beside the file; members in ascending byte order.
json upload_meta(const UploadMetaInput& in);

// The three pieces of the body around the file's bytes.
struct MultipartFrame {
  std::string boundary;
  std::string head;  // up to the file's bytes
  std::string tail;  // after them
};
MultipartFrame multipart_frame(const std::string& meta_text, const std::string& boundary);

// "12.3": bytes in MiB with one decimal.
std::string megabytes_text(uint64_t bytes);

// {id, code, status, enabled, message, consoleUrl}.
Result<json> upload_custom_model(state::Project& project, runtime::Runtime& rt, int64_t run_id,
                                 const std::string& name, lib::AppHandle& app);

}  // namespace tagloom::vistary
