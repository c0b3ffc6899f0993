#pragma once
// What a dataset reader hands to the merge: images with their split, image-level class and shapes.
// Coordinates stay as the dataset wrote them; the flags say whether they are pixels or fractions.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tagloom::dataset_import {

struct ImportedBox {
  std::string class_name;
  // true: x, y top-left and w, h in pixels; false: centre and size as fractions of the image.
  bool in_pixels = true;
  double x = 0, y = 0, w = 0, h = 0;
};

struct ImportedPolygon {
  std::string class_name;
  bool in_pixels = true;
  std::vector<double> points;  // x1, y1, x2, y2, ...
};

struct ImportedKeypoints {
  std::string class_name;
  bool box_in_pixels = true;
  std::array<double, 4> box{};
  bool points_in_pixels = true;
  std::vector<double> points;  // x, y, v per point
};

struct ImportedImage {
  std::filesystem::path path;
  std::optional<std::string> split;  // "train", "val" or "test"
  std::optional<std::string> tag;    // image-level class (class folders only)
  std::vector<ImportedBox> boxes;
  std::vector<ImportedPolygon> polygons;
  std::vector<ImportedKeypoints> keypoint_objects;

  bool has_shapes() const { return !boxes.empty() || !polygons.empty() || !keypoint_objects.empty() || tag; }
};

struct ImportedDataset {
  std::string format;
  std::vector<ImportedImage> images;
  std::optional<std::vector<std::string>> keypoint_names;
  std::vector<std::pair<uint32_t, uint32_t>> skeleton;  // 0-based, only with keypoint_names
};

}  // namespace tagloom::dataset_import
