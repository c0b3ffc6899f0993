#pragma once
// Writing a stored version as a dataset: its own classes, images, splits and annotations; only
// the image files come from disk as they are now.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "dataset_export/records.hpp"
#include "dataset_export/writer.hpp"
#include "evaltools/anonymize.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::versions {

// Checks format against task before reading anything, builds the export under the project's
// lock and writes it with the lock released. `progress` is called once per placed image.
Result<dataset_export::ExportResult> export_version_dataset(state::Project& project, int64_t version_id,
                                                            const dataset_export::ExportOptions& options,
                                                            const dataset_export::Progress& progress);

// The regions to mask per image id, taken from the version's own annotations whose label was one of
// the chosen labels at the snapshot or whose class name is a chosen label's name now. Filled into
// `out`.
Status version_mask_regions(state::Project& project, int64_t version_id, const evaltools::Anonymize& options,
                            evaltools::ImageRegions& out);

}  // namespace tagloom::versions
