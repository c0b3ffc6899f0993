#pragma once
// Comparing a stored version with the project's current labelled data.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/db.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::versions {

inline constexpr size_t kDiffIdsMax = 1000;

struct ClassChange {
  std::string name;
  int64_t before = 0;
  int64_t after = 0;
};

struct VersionDiff {
  std::vector<int64_t> added, removed, changed;  // ascending, at most kDiffIdsMax each
  std::vector<ClassChange> classes;
};
json version_diff_json(const VersionDiff& d);

// Per image, the sorted keys "label|type|data_json" of its annotations (label empty when none),
// and per label name (empty when none) the number of annotations.
struct AnnotationKeys {
  std::unordered_map<int64_t, std::vector<std::string>> by_image;
  std::map<std::string, int64_t> per_label;
};
// `sql` yields rows (image id, label name or null, type, data_json); `version_id`, when given, is ?1.
Result<AnnotationKeys> read_annotation_keys(support::Db& db, std::string_view sql,
                                            std::optional<int64_t> version_id);

// An id naming no version compares against an empty version.
Result<VersionDiff> diff_version(state::Project& project, int64_t id);

}  // namespace tagloom::versions
