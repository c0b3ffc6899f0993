#pragma once
// Splitting the open project's images into one offline project per annotator.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "evaltools/anonymize.hpp"
#include "lib/progress.hpp"
#include "packages/package_meta.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_decode.hpp"

namespace tagloom::packages {

struct SplitOptions {
  std::string out_dir;
  std::vector<std::string> assignees;
  std::string scope;  // "todo", "unreviewed", anything else: every image not skipped
  bool with_annotations = true;
  std::optional<evaltools::Anonymize> anonymize;
};
// The object form of the command argument; the reason when it does not fit.
std::expected<SplitOptions, std::string> read_split_options(const json& v);

using LogLine = std::function<void(const std::string&)>;
using SplitProgress = std::function<void(uint64_t done, uint64_t total)>;

// Makes one package folder under out_dir per trimmed, non-empty assignee, each with consecutive
// images of the selection in id order, and records each in `packages`. `rt` is needed only for
// masking. Packages finished before a failure stay.
Result<std::vector<PackageInfo>> split_into_packages(state::Project& project, const SplitOptions& options,
                                                     const runtime::Runtime* rt, const LogLine& log,
                                                     const SplitProgress& progress);

}  // namespace tagloom::packages

namespace tagloom::support {
template <>
struct ArgDecode<packages::SplitOptions> {
  static std::expected<packages::SplitOptions, std::string> decode(const json& v) {
    return packages::read_split_options(v);
  }
};
}  // namespace tagloom::support
