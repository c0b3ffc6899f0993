#pragma once
// The advice sentences of a health report, from what the check already holds.
#include <cstdint>
#include <string>
#include <vector>

#include "health/report.hpp"

namespace tagloom::health {

inline constexpr double kTinyBoxSide = 8;

std::vector<std::string> build_health_suggestions(const std::vector<ClassStat>& classes,
                                                  const std::vector<Issue>& issues,
                                                  const std::vector<std::vector<int64_t>>& groups,
                                                  uint64_t images_checked, bool with_run);

}  // namespace tagloom::health
