#pragma once
// The advice sentences of a health report, from what the check already holds.
#include <cstdint>
#include <string>
#include <vector>

#include "health/report.hpp"

namespace tagloom::health {

inline constexpr double kTinyBoxSide = 8;

std::vector<Advice> build_health_advice(const std::vector<ClassStat>& classes, const std::vector<Issue>& issues,
                                        const std::vector<std::vector<int64_t>>& groups, uint64_t images_checked,
                                        bool with_run);
// One advice sentence in the current language.
std::string advice_text(const Advice& a);
// build_health_advice, rendered.
std::vector<std::string> build_health_suggestions(const std::vector<ClassStat>& classes,
                                                  const std::vector<Issue>& issues,
                                                  const std::vector<std::vector<int64_t>>& groups,
                                                  uint64_t images_checked, bool with_run);

// Finding and advice texts in the current language, from what the report stores.
void render_health_texts(HealthReport& r);

}  // namespace tagloom::health
