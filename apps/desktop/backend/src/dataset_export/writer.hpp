#pragma once
// Writes an export selection into an empty folder as a YOLO, COCO, VOC or class-folder dataset.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset_export/records.hpp"
#include "support/error.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::dataset_export {

// Called after each image is completely written: (images done so far, images in the export).
using Progress = std::function<void(uint64_t done, uint64_t total)>;

struct PointTemplate {
  std::vector<std::string> points;
  std::vector<std::array<uint32_t, 2>> skeleton;  // 0-based point indexes
};

// What the writer needs of the project: its task and, for pose projects, the keypoint template.
struct WriterSource {
  std::string task;
  std::function<Result<PointTemplate>()> load_template;
};

Result<ExportResult> write_dataset(const WriterSource& source, const ExportOptions& options,
                                   std::vector<std::string> classes, std::vector<ExportImage> images,
                                   const Progress& progress);
Result<ExportResult> write_dataset(state::Project& project, const ExportOptions& options,
                                   std::vector<std::string> classes, std::vector<ExportImage> images,
                                   const Progress& progress);

// The marker file an export writes first into its folder and removes once it is done: a folder that
// holds it with only that export's own layout is an unfinished export, which a new one may clear.
inline constexpr const char* kUnfinishedExportMarker = ".tagloom-export-unfinished";
// Makes `out` ready for an export of `format` and writes the marker into it: an absent or empty
// folder is taken as it is, an unfinished export is cleared, anything else is refused with
// "导出目录不为空：{path}" and left untouched.
Status claim_export_folder(const std::filesystem::path& out, Format format);
// Removes the marker: the export in `out` is complete.
Status finish_export_folder(const std::filesystem::path& out);

// "train", "val" or "test": every other split text is written as train.
std::string_view export_split_name(std::string_view split);
// The export splits that at least one image has, in the order train, val, test.
std::vector<std::string> used_splits(const std::vector<ExportImage>& images);

// Hard link (unless `copy`), else a copy; never replaces an existing file.
Status place_image_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                        int64_t image_id, bool copy, std::vector<PlacedFile>& placed);

// For each point, the index of its mirror point by left/right in its name; itself when none.
std::vector<uint32_t> keypoint_flip_index(const std::vector<std::string>& names);
std::string yolo_polygon_points(const std::vector<double>& points, double width, double height);
std::string yolo_pose_line(uint32_t cls, const std::array<double, 4>& box, const std::vector<double>& points,
                           double width, double height, size_t k);
// [min x, min y, width, height] of a flat point list.
std::array<double, 4> polygon_bbox(const std::vector<double>& points);
double polygon_area(const std::vector<double>& points);

}  // namespace tagloom::dataset_export
