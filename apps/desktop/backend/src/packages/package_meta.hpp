#pragma once
// package.json, the file that marks a project folder as an annotator package, and the project's
// record of the packages split off from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::packages {

inline constexpr const char* kPackageFile = "package.json";

struct PackageMeta {
  uint32_t tagloom_package = 1;
  std::string source;
  std::string assignee;
  int64_t created_at = 0;
  // [package image id, source image id], in the order written.
  std::vector<std::pair<int64_t, int64_t>> map;
};

// The bytes of package.json: two-space layout, no final line break.
std::string write_package_meta(const PackageMeta& meta);
// None for anything but one object with all five keys of their exact types (other keys ignored);
// the text comes from another computer, so nothing about it is an error.
std::optional<PackageMeta> read_package_meta(std::string_view text);

struct PackageInfo {
  int64_t id = 0;
  std::string name;
  std::string assignee;
  std::string dir;
  int64_t images = 0;
  int64_t created_at = 0;
  std::optional<int64_t> merged_at;
};
json package_info_json(const PackageInfo& p);

// Every row of `packages`, newest first.
Result<std::vector<PackageInfo>> list_packages(state::Project& project);

}  // namespace tagloom::packages
