#pragma once
// The image quality scan: blur, darkness, over-exposure and flatness from a small grey picture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "state/project.hpp"
#include "support/json_strict.hpp"

namespace tagloom::quality {

inline constexpr uint32_t kQualitySide = 512;

struct QualityStats {
  double sharpness = 0;    // variance of the Laplacian
  double brightness = 0;   // mean grey value
  double overexposed = 0;  // share of grey values above 249
  double contrast = 0;     // standard deviation of the grey values
};

struct QualityItem {
  int64_t image_id = 0;
  std::vector<std::string> issues;  // "blur", "dark", "bright", "flat", in this order
  QualityStats stats;
};

struct QualityResult {
  uint64_t checked = 0;
  std::vector<QualityItem> items;
  uint64_t failed = 0;
};

// The numbers of a grey picture of at least 3 × 3; none for a smaller one.
std::optional<QualityStats> measure_grey(const std::vector<uint8_t>& grey, uint32_t w, uint32_t h);
std::vector<std::string> quality_issues(const QualityStats& s);
// One image: decoded at a reduced scale where the format allows, fitted into 512 × 512 by area
// averaging, turned grey and measured. None when it cannot be read or is too thin.
std::optional<QualityItem> check_image_quality(const std::filesystem::path& project_dir, int64_t image_id,
                                               const std::string& stored_path);
// Flagged items first by their number of issues, then by the lower sharpness; ties keep their order.
void sort_quality_items(std::vector<QualityItem>& items);

Result<QualityResult> run_quality_scan(state::Project& project, lib::AppHandle& app, bool only_todo);
json quality_result_to_json(const QualityResult& r);

}  // namespace tagloom::quality
