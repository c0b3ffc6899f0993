#pragma once
// What one dataset export passes from step to step: the options the page sends, the images with
// their shapes, and the summary of what was written.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json_strict.hpp"

namespace tagloom::dataset_export {

enum class Format { Yolo, Coco, Voc, Cls };

// Train, val, test; divided by their sum, so they need not add up to 1.
struct SplitRatios {
  double train = 0.8;
  double val = 0.2;
  double test = 0.0;
};

struct ExportOptions {
  Format format = Format::Yolo;
  std::string out_dir;
  bool only_reviewed = false;
  SplitRatios ratios;
  bool copy_files = false;
  // Leaves the folder marked unfinished: the caller still works on its files (masking) and calls
  // finish_export_folder when done. Never read from a command's arguments.
  bool leave_unfinished = false;
};

struct PlacedFile {
  std::filesystem::path path;
  int64_t image_id = 0;
};

struct ExportResult {
  std::string out_dir;
  std::vector<std::string> classes;
  std::vector<PlacedFile> placed_files;  // what the masking step works on; never sent to the page
  uint64_t images = 0;
  uint64_t boxes = 0;
  uint64_t polys = 0;
  uint64_t tags = 0;
  uint64_t kpts = 0;
  uint64_t train = 0;
  uint64_t val = 0;
  uint64_t test = 0;
  std::vector<std::string> failures;  // images left out, one finished text each
};

// Coordinates are source-image pixels exactly as stored: not clamped, rounded or normalised.
struct ExportBox {
  uint32_t cls = 0;
  double x = 0, y = 0, w = 0, h = 0;
};
struct ExportPolygon {
  uint32_t cls = 0;
  std::vector<double> points;  // x1, y1, x2, y2, ...
};
struct ExportKeypoints {
  uint32_t cls = 0;
  std::array<double, 4> box{};  // x, y, w, h
  std::vector<double> points;   // x, y, v per point
};

struct ExportImage {
  int64_t image_id = 0;
  std::filesystem::path source_path;
  std::string file_name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string split;
  std::optional<uint32_t> tag_class;
  std::vector<ExportBox> boxes;
  std::vector<ExportPolygon> polygons;
  std::vector<ExportKeypoints> keypoint_objects;
};

// Either the object with the camelCase keys or the positional array
// [format, outDir, onlyReviewed, ratios, copyFiles] of 2 to 5 elements.
std::expected<ExportOptions, std::string> read_export_options(const json& v);
// Exactly three numbers.
std::expected<SplitRatios, std::string> parse_f64_triple(const json& v);
std::expected<Format, std::string> read_format(const json& v);

json export_result_value(const ExportResult& r);
// Compact; placed files are left out.
std::string export_result_json(const ExportResult& r);

}  // namespace tagloom::dataset_export

#include "support/json_decode.hpp"

namespace tagloom::support {
template <>
struct ArgDecode<dataset_export::ExportOptions> {
  static std::expected<dataset_export::ExportOptions, std::string> decode(const json& v) {
    return dataset_export::read_export_options(v);
  }
};
template <>
struct ArgDecode<dataset_export::SplitRatios> {
  static std::expected<dataset_export::SplitRatios, std::string> decode(const json& v) {
    return dataset_export::parse_f64_triple(v);
  }
};
}  // namespace tagloom::support
