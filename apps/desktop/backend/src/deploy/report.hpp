#pragma once
// The delivery report: one self-contained HTML page that sums up a training run.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "annotations/labels.hpp"
#include "images/project_info.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::deploy {

// Everything the page shows, as read from the project and the run folder.
struct ReportInputs {
  std::string project_name;
  std::string task;
  std::string run_name;
  std::string status;             // the run's status ("done", "stopped", …)
  bool external = false;
  json config;                    // the run's stored configuration (null when unreadable)
  int64_t created_at = 0;         // Unix seconds
  json metrics = json::array();   // the values of metrics.jsonl, in file order
  json eval;                      // eval.json; null when missing or unreadable
  images::ProjectStats stats;
  std::vector<annotations::LabelInfo> labels;
  std::optional<std::string> fptest;  // the text of fptest.json, when it could be read
};

// The JPEG bytes of an error sample's thumbnail; none drops the sample.
using ThumbnailSource = std::function<std::optional<std::string>(int64_t image_id)>;

// The whole document; `now` is the time the subtitle names (local time).
std::string render_delivery_report(const ReportInputs& in, const ThumbnailSource& thumbnail, std::time_t now);

// Reads the run, the image counts and the labels, builds the page and writes it to `path` through a
// temporary file in the same folder, so a failed write leaves an earlier report as it was.
Status build_delivery_report(state::Project& project, int64_t run_id, const std::filesystem::path& path);
Status build_delivery_report(state::Project& project, int64_t run_id, const std::filesystem::path& path,
                             std::time_t now);

}  // namespace tagloom::deploy
