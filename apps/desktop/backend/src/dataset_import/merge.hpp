#pragma once
// Bringing a dataset folder into the open project: template, one image batch, labels, annotations
// for images that have none, and splits where the project has none.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "annotations/annotation.hpp"
#include "dataset_import/record.hpp"
#include "images/import.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::dataset_import {

struct DatasetImportResult {
  std::string format;
  uint64_t images = 0;
  uint64_t added = 0;
  uint64_t duplicated = 0;
  uint64_t boxes = 0;  // annotations written, of every type
  std::vector<std::string> labels_added;
  uint64_t kept_existing = 0;
  std::vector<std::string> failed;
};
json dataset_import_result_json(const DatasetImportResult& r);

// Colours of created labels, by the number of labels at that moment modulo 10.
inline constexpr const char* kImportLabelColors[10] = {"#3d8bfd", "#e5534b", "#2fb67c", "#e7a33e", "#9b7bf2",
                                                       "#14b8a6", "#f472b6", "#a3e635", "#f97316", "#60a5fa"};

// [x, y, w, h] in pixels, clamped to the image and rounded to hundredths; none when a side is
// under 1 px or not a finite number.
std::optional<std::array<double, 4>> to_pixel_box(bool in_pixels, double x, double y, double w, double h,
                                                  double width, double height);
// Flat x, y pairs in pixels, clamped and rounded; none under 3 points or with a value that is no number.
std::optional<std::vector<double>> to_pixel_polygon(const ImportedPolygon& p, double width, double height);
// A keypoints annotation in a pose project (padded with unplaced points to `target`), a box otherwise.
std::optional<annotations::Annotation> convert_keypoints(const ImportedKeypoints& k, bool pose,
                                                         std::optional<uint64_t> target, double width,
                                                         double height);

Result<int64_t> count_keypoint_annotations(state::Project& project);
// The point count every keypoint annotation of the import carries, after matching the template.
Result<uint64_t> reconcile_keypoint_template(state::Project& project, const ImportedDataset& dataset);

// Merges an already-read dataset.
Result<DatasetImportResult> merge_dataset(state::Project& project, ImportedDataset dataset,
                                          const images::ImportProgress& progress);
// Reads the folder (layout chosen by the project's task) and merges it.
Result<DatasetImportResult> import_dataset_folder(state::Project& project, const std::filesystem::path& dir,
                                                  const images::ImportProgress& progress);

}  // namespace tagloom::dataset_import
