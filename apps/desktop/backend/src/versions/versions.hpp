#pragma once
// Dataset versions: frozen copies of the labelled images and their annotations, kept in the
// project database (dataset_versions, version_images, version_annotations).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset_export/records.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}
namespace tagloom::support {
class Db;
}

namespace tagloom::versions {

inline constexpr size_t kVersionNameMax = 60;  // characters, after trimming

struct ClassCount {
  std::string name;
  int64_t count = 0;
};

struct VersionInfo {
  int64_t id = 0;
  std::string name;
  std::string note;
  int64_t created_at = 0;
  int64_t images = 0;
  int64_t annotations = 0;
  int64_t train = 0;
  int64_t val = 0;
  int64_t test = 0;
  std::vector<ClassCount> classes;
};
json version_info_json(const VersionInfo& v);

// Gives labelled images without a split one by the ratios (kept even when the snapshot fails),
// then copies every labelled or reviewed image and its annotations in one transaction.
Result<VersionInfo> create_version_snapshot(state::Project& project, std::string_view name,
                                            std::string_view note, const dataset_export::SplitRatios& ratios);
// The same, giving only the new version's id (its counts are not read back).
Result<int64_t> save_version_snapshot(state::Project& project, std::string_view name, std::string_view note,
                                      const dataset_export::SplitRatios& ratios);
// The same on the connection of a caller holding the project's lock; nothing when no image is
// labelled or reviewed.
Result<std::optional<int64_t>> save_version_snapshot_locked(support::Db& db, std::string_view name,
                                                            std::string_view note,
                                                            const dataset_export::SplitRatios& ratios);
// Counts are computed from the version's rows on every load.
Result<VersionInfo> load_version_info(state::Project& project, int64_t id);
// Newest first.
Result<std::vector<VersionInfo>> list_versions(state::Project& project);
// A blank name is refused; an id without a version changes nothing and succeeds.
Status rename_version(state::Project& project, int64_t id, std::string_view name, std::string_view note);
Status delete_version(state::Project& project, int64_t id);
// "数据集版本不存在" when no version has the id.
Result<std::string> version_name(state::Project& project, int64_t id);

// A stored class list; anything but a JSON array of texts counts as an empty list.
std::vector<std::string> parse_class_list(const std::string& text);
// The failure for an id that names no version.
AppError no_version();

}  // namespace tagloom::versions
