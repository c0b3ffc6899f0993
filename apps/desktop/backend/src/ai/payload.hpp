#pragma once
// The class list that every rule-related platform request carries.
#include <vector>

#include "ai/rules.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::ai {

inline constexpr size_t kPayloadClassesMax = 30;
inline constexpr size_t kPayloadNameMax = 30;  // characters, on the name as stored
inline constexpr size_t kPayloadPromptMax = 120;
inline constexpr size_t kPayloadDescriptionMax = 500;

// [{name, prompt, description}] in list order, or the refusal of an empty list, of more than 30
// classes, or of the first name longer than 30 characters. Nothing is built before every check passed.
Result<json> build_class_payload(const std::vector<ClassRule>& classes);

}  // namespace tagloom::ai
