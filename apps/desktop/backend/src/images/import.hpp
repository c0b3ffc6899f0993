#pragma once
// Adding image files to a project: content hashes, de-duplication, copies or references,
// one import batch per call, a thumbnail per new content.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/app_handle.hpp"
#include "state/project.hpp"
#include "support/db.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::images {
namespace fs = std::filesystem;

struct ImportResult {
  uint64_t added = 0;
  uint64_t duplicated = 0;
  std::vector<std::string> failed;  // "<path>：<error text>", in file order
};
json import_result_json(const ImportResult& r);

struct ScannedImage {
  fs::path path;
  std::string hash;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Called from several worker threads at once with (done, total).
using ImportProgress = std::function<void(uint64_t, uint64_t)>;

struct ImportOutcome {
  ImportResult result;
  // Every file scanned successfully, as given → the id of the row holding its content.
  std::map<fs::path, int64_t> ids;
  // The ids of the rows this call inserted.
  std::set<int64_t> added_ids;
};
// Work that must commit with an import's rows or not at all; it runs inside the import's
// transaction, under the project's lock, after the rows were inserted.
using ImportInTransaction = std::function<Status(support::Db& db, const ImportOutcome& outcome)>;

// Contents another project already holds: a file whose hash is listed takes its size from here
// and its thumbnail from that project's cache instead of being decoded again.
struct KnownContents {
  fs::path project_dir;
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> sizes;  // hash → width, height
};

// Reads, hashes and decodes one file and makes its missing thumbnail.
Result<ScannedImage> scan_image_file(const fs::path& project_dir, const fs::path& path);
// With `copy`, the copies go into images/ itself, or into its folder `copy_folder` (one plain
// name, made when the first copy arrives) when that is given.
Result<ImportOutcome> add_image_files(state::Project& project, const std::vector<fs::path>& files, bool copy,
                                      std::optional<int64_t> batch, const ImportProgress& progress,
                                      const KnownContents* known = nullptr,
                                      const ImportInTransaction& in_transaction = {},
                                      const std::string& copy_folder = {});
Result<ImportResult> add_image_batch(state::Project& project, const std::vector<fs::path>& files, bool copy,
                                     const ImportProgress& progress);
// The files and folders the user picked, expanded, imported with "import-progress" events.
Result<ImportResult> import_images_task(lib::AppHandle& app, state::Project& project,
                                        const std::vector<fs::path>& paths, bool copy);

// The name a copy of `file_name` gets in `folder`: first free of stem.ext, stem_1.ext, …
// `taken` says whether a candidate is in use besides what is on disk.
std::string choose_copy_name(const fs::path& folder, const fs::path& file_name,
                             const std::function<bool(const std::string&)>& taken = {});
// The path a referenced file is stored under: relative inside the project folder, absolute
// elsewhere; the file name's bytes as they are (not always valid UTF-8).
std::string reference_path(const fs::path& project_dir, const fs::path& file);

// Where copies wait for their import's commit, one folder per import, inside the project.
inline constexpr const char* kImportStagingDir = ".cache/import";
// On opening a project: copies a committed import did not yet move into images/ are moved, and
// every other leftover of an import that ended without finishing is removed.
void finish_import_staging(state::Project& project);

// Settings key of the highest image id ever deleted; new rows are numbered above it.
inline constexpr const char* kImageIdFloorKey = "images.id_floor";

}  // namespace tagloom::images
