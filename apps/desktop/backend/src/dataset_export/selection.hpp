#pragma once
// The live project's labelled images and shapes, handed to the dataset writer.
#include <string_view>

#include "dataset_export/records.hpp"
#include "dataset_export/writer.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::dataset_export {

// Checks format against task, assigns missing splits, selects under the project's lock and
// writes with the lock released.
Result<ExportResult> export_project_dataset(state::Project& project, const ExportOptions& options,
                                            const Progress& progress);

// Adds one annotation of the given type and data_json to the image, or leaves it out when the
// data does not fit the type.
void add_export_shape(ExportImage& image, uint32_t cls, std::string_view type, std::string_view data);

// The name an image gets in a dataset: the last component of its path, else "<id>.jpg".
std::string export_file_name(const std::filesystem::path& source, int64_t image_id);

}  // namespace tagloom::dataset_export
