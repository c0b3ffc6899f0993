#pragma once
// Measures the domestic PyTorch wheel mirror against the official index with the start of the same
// torch wheel, and recommends the faster.
#include <chrono>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::runtime {

struct SpeedTestResult {
  std::optional<double> china;     // MiB per second
  std::optional<double> official;
  std::string recommend;           // "china" or "official"
};

json speed_test_to_json(const SpeedTestResult& r);

struct SpeedLimits {
  std::chrono::milliseconds request{std::chrono::seconds(10)};  // the whole request
  std::chrono::milliseconds reading{std::chrono::seconds(6)};   // counted from the response head
};

// MiB per second over the first 20 MiB (or what came within the reading time); none when the
// address failed or gave less than 64 KiB. Never an error.
std::optional<double> measure_download_speed(const std::string& url, const SpeedLimits& limits = {});

std::string recommend_source(const std::optional<double>& china, const std::optional<double>& official);

Result<SpeedTestResult> probe_download_speed(const std::string& variant, const SpeedLimits& limits = {});

}  // namespace tagloom::runtime
