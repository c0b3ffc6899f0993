#pragma once
// Bringing a returned package folder's work back into the open project.
#include <cstdint>
#include <string>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_strict.hpp"

namespace tagloom::packages {

struct MergeOptions {
  std::string dir;
  bool overwrite = false;
  bool import_new = true;
};
std::expected<MergeOptions, std::string> read_merge_options(const json& v);

struct MergeResult {
  std::string assignee;
  uint64_t updated = 0;
  uint64_t unchanged = 0;
  std::vector<int64_t> conflicts;  // project image ids
  uint64_t added = 0;
  uint64_t missing = 0;
  std::vector<std::string> labels_added;
  // Package images left out because their record is not usable, with the reason, in package order.
  struct Skipped {
    std::string path;
    std::string reason;
  };
  std::vector<Skipped> skipped;
};
json merge_result_json(const MergeResult& r);

// The folder comes from someone else's computer: nothing is written into it. Its database is
// read from a private copy, and image files count only as regular files inside the folder.
Result<MergeResult> merge_package_dir(state::Project& project, const MergeOptions& options);

}  // namespace tagloom::packages

namespace tagloom::support {
template <>
struct ArgDecode<packages::MergeOptions> {
  static std::expected<packages::MergeOptions, std::string> decode(const json& v) {
    return packages::read_merge_options(v);
  }
};
}  // namespace tagloom::support
