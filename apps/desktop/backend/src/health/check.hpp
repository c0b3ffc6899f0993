#pragma once
// The health check: box checks, class and size counts, near-duplicate images, the optional model
// comparison and the advice, stored as the project's last report.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/compare.hpp"
#include "health/near_dupes.hpp"
#include "health/report.hpp"
#include "state/project.hpp"
#include "support/json_strict.hpp"

namespace tagloom::health {

struct RunRef {
  int64_t id = 0;
  std::string name;
};

// Given the ascending ids of the images under check, the run's predictions per image.
using PredictionSource = std::function<Result<Predictions>(const std::vector<int64_t>& image_ids)>;

// The seven size buckets by the short side of a box.
inline constexpr std::array<const char*, 7> kSizeBuckets = {"<8",      "8\u201316",   "16\u201332", "32\u201364",
                                                            "64\u2013128", "128\u2013256", "\u2265256"};
size_t size_bucket(double short_side);

// The box an annotation's data gives on a width × height image, if any.
std::optional<std::array<double, 4>> annotation_box(std::string_view type, const json& data, double width,
                                                    double height);

// The findings the check makes itself (tiny, classless and duplicated boxes) and the size counts.
struct BoxFindings {
  std::vector<Issue> issues;
  std::array<int64_t, 7> sizes{};
};
BoxFindings check_boxes(const std::vector<AnnotationBox>& boxes);

// Per label of the project in display order: annotations and distinct images under check.
Result<std::vector<ClassStat>> read_class_stats(support::Db& db);

// Called as each step of a check ends, with the step's name ("read", "boxes", "classes", "rows",
// "hashes", "groups", "model", "advice", "dims", "store"), to see where a check spends its time.
using StepFn = std::function<void(std::string_view step)>;

// With a run, `predict` is called once with the ids of the images under check; without one it
// is not used. The report is stored and returned as the loader reads it back.
Result<HealthReport> run_health_check(state::Project& project, const std::optional<RunRef>& run,
                                      const PredictionSource& predict, const ProgressFn& progress,
                                      const StepFn& step_done = {});

}  // namespace tagloom::health
