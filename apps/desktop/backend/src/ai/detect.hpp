#pragma once
// Cloud detection of one image: by the project's classes, by the large model, or with one of the
// platform's detection models.
#include <filesystem>
#include <string>
#include <vector>

#include "ai/rules.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "training/detections.hpp"
#include "vistary/platform.hpp"

namespace tagloom::ai {

inline constexpr const char* kModeClasses = "classes";
inline constexpr const char* kModeLlm = "llm";

// The score that one large-model reply's "confidence" word gives all of its hazards.
double hazard_score(const json& confidence);
// The detections of a reply by route, in the reply's order, before the confidence filter.
std::vector<training::PlatformDetection> read_model_detections(const json& reply, double width, double height);
std::vector<training::PlatformDetection> read_hazards(const json& reply, double width, double height);

// One request; the detections at or above `conf`, in the reply's order. Only the "classes" mode
// reads `rules`.
Result<std::vector<training::PlatformDetection>> detect_image_cloud(const vistary::PlatformCredentials& creds,
                                                                    const std::filesystem::path& file,
                                                                    const std::string& mode, double conf,
                                                                    const RuleConfig& rules);

}  // namespace tagloom::ai
