#pragma once
// The readers of each dataset layout and the detection that picks one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset_import/record.hpp"
#include "support/error.hpp"

namespace tagloom::dataset_import {
namespace fs = std::filesystem;

// The most points a keypoint layout may have (the template's limit).
inline constexpr uint64_t kMaxKeypoints = 100;

// Decimal float with optional sign, fraction and exponent, or inf/infinity/nan in any case.
std::optional<double> parse_decimal(std::string_view s);
// Lines split at "\n", a "\r" before it dropped; a final line end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);
// Pieces between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s);
// Trimmed, then every quote and apostrophe at either end removed.
std::string unquote_name(std::string_view s);

// Format "COCO"; may hold no image.
Result<ImportedDataset> read_coco_dataset(const fs::path& folder, const std::vector<fs::path>& files);
// Format "VOC"; none when no annotation file leads to an image.
Result<std::optional<ImportedDataset>> read_voc_dataset(const fs::path& folder, const std::vector<fs::path>& files);
// Images, keypoint names and skeleton; the format is left for the caller.
Result<ImportedDataset> read_yolo_dataset(const fs::path& folder);
// One subfolder per class, optionally inside train/val/test folders.
Result<ImportedDataset> read_class_folders(const fs::path& folder);

// Recognises the layout (classification projects read class folders only) and reads it.
Result<ImportedDataset> read_dataset_folder(const fs::path& folder, std::string_view task);

}  // namespace tagloom::dataset_import
