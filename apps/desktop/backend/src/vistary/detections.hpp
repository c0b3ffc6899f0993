#pragma once
// The platform's detections (boxes in thousandths of the picture) in pixels, and a local picture
// as the JPEG data URL the detection routes take.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "training/detections.hpp"

namespace tagloom::vistary {

using training::PlatformDetection;

struct PixelBox {
  double x = 0, y = 0, w = 0, h = 0;
};

// [x1, y1, x2, y2] in thousandths (non-numbers skipped, exactly four numbers) as a box cut to the
// picture, each side at least 2 pixels, rounded to hundredths; none otherwise.
std::optional<PixelBox> read_detection_box(const json& value, double width, double height);
// A detection's "confidence" as a score: a number kept within [0, 1], anything else 1.0.
double detection_score(const json& element);
// One element {box, name | label, confidence}; none without a box or a name.
std::optional<PlatformDetection> read_detection(const json& element, double width, double height);
// Every element that gives a detection, in order; a value that is not an array gives none.
std::vector<PlatformDetection> detections_to_boxes(const json& value, double width, double height);

struct EncodedImage {
  std::string data_url;  // "data:image/jpeg;base64,…"
  double width = 0;      // of the upright picture, before any scaling for the upload
  double height = 0;
};

// The picture upright, fitted into 2048 × 2048 when larger, as an RGB JPEG of quality 85.
Result<EncodedImage> encode_image_data_url(const std::filesystem::path& file);

}  // namespace tagloom::vistary
