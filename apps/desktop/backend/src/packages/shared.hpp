#pragma once
// What the split and the merge share: labels matched by name, annotations carried between two
// projects' label ids, and image files of a package folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "annotations/annotation.hpp"
#include "annotations/labels.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/stmt_cache.hpp"

namespace tagloom::packages {

using LabelNames = std::unordered_map<int64_t, std::string>;  // label id -> name
using LabelIds = std::unordered_map<std::string, int64_t>;    // name -> label id

// Label id -> name of every label of the project.
Result<LabelNames> read_label_names(state::Project& project);
// Creates in `target` every label of `source` whose exact name it lacks (colour and non-empty
// prompt carried, a colour that is not "#" and six hex digits replaced by the palette's), appends
// the created names to `added` and gives name -> id of all of target's labels.
Result<LabelIds> sync_labels_by_name(state::Project& target, state::Project& source,
                                     std::vector<std::string>& added);
// The same with the source's labels read beforehand, on a connection whose project lock the caller
// holds, inside the caller's transaction.
Result<LabelIds> sync_labels_locked(support::Db& target, const std::vector<annotations::LabelInfo>& source_labels,
                                    std::vector<std::string>& added);
// "label name|type|compact data" per annotation, sorted by bytes.
std::vector<std::string> annotation_signatures(const std::vector<annotations::Annotation>& list,
                                               const LabelNames& names);
// The annotations with their labels carried from one project's ids to another's through the names;
// a label that cannot be carried becomes none.
std::vector<annotations::Annotation> map_package_annotations(const std::vector<annotations::Annotation>& list,
                                                             const LabelNames& source_names,
                                                             const LabelIds& target_ids);

// Single-row lookups on a connection whose project lock the caller holds, with the statements
// from `cache` when one is given.
Result<std::optional<int64_t>> find_image_by_hash(support::Db& db, std::string_view hash,
                                                  support::StmtCache* cache = nullptr);
Result<bool> image_exists(support::Db& db, int64_t image_id, support::StmtCache* cache = nullptr);
// The image's stored content hash; none when it has no row.
Result<std::optional<std::string>> image_hash(support::Db& db, int64_t image_id, support::StmtCache* cache = nullptr);
// The newest updated_at of the image's annotations; none without annotations.
Result<std::optional<int64_t>> latest_annotation_update(support::Db& db, int64_t image_id,
                                                        support::StmtCache* cache = nullptr);

// The regular file a package row's stored path names inside the package folder, links followed;
// none for an absolute path, a drive or root name, a ".." step ("\" counts as a separator), or a
// file that ends up outside the folder.
std::optional<std::filesystem::path> resolve_package_image_path(const std::filesystem::path& package_dir,
                                                                std::string_view stored);

}  // namespace tagloom::packages
