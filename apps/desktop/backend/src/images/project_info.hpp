#pragma once
// The open project as the page and collaboration members see it.
#include <cstdint>
#include <string>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::images {

struct ProjectStats {
  int64_t total = 0;
  int64_t todo = 0;
  int64_t labeled = 0;
  int64_t reviewed = 0;
  int64_t skipped = 0;
  bool operator==(const ProjectStats&) const = default;
};

struct ProjectInfo {
  std::string path;
  std::string name;
  std::string task;
  ProjectStats stats;
};

// One grouped count under the project's lock; an unknown status adds to `total` only.
Result<ProjectStats> count_images_by_status(state::Project& project);
Result<ProjectInfo> build_project_info(state::Project& project);

// Reply records, keys in field order.
json stats_to_json(const ProjectStats& s);
json info_to_json(const ProjectInfo& i);
// The same records inside documents assembled for collaboration members (keys sorted).
sorted_json stats_value(const ProjectStats& s);
sorted_json info_value(const ProjectInfo& i);

}  // namespace tagloom::images
