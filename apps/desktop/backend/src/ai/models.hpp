#pragma once
// The recognition modes and platform models to choose from for cloud detection.
#include <filesystem>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::ai {

// [{code, name, description}]: "classes", the platform's models in their order, "llm".
json ai_model_list(const json& platform_reply);
// The list with the platform's models of GET /v1/models.
Result<json> ai_models(const std::filesystem::path& settings_dir);

}  // namespace tagloom::ai
