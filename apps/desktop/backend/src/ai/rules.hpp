#pragma once
// A project's recognition rules for the vision platform: one instruction text for the whole
// project and a description per class. The classes are the project's labels; the instructions and
// the bound platform rule set are project settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_strict.hpp"
#include "training/detections.hpp"

namespace tagloom::ai {

inline constexpr const char* kInstructionsKey = "ai_instructions";
inline constexpr const char* kRuleSetKey = "vy_rule_set";
inline constexpr size_t kInstructionsMax = 1000;  // characters

struct ClassRule {
  int64_t id = 0;
  std::string name;  // the only key that matches a label
  std::string prompt;
  std::string description;
};

struct RuleConfig {
  std::string instructions;
  std::vector<ClassRule> classes;  // one per label, in label order
  std::string rule_set;            // as stored, not cleaned
};

// An object with a required text `name`; `id` an integer, `prompt` and `description` texts.
// Nothing is trimmed or measured here.
std::expected<ClassRule, std::string> read_class_rule(const json& v);
json class_rule_json(const ClassRule& c);
json rule_config_json(const RuleConfig& r);

Result<RuleConfig> load_rules(state::Project& project);
// Instructions not given stay as stored; a class changes the description of the first label of
// exactly its name and is skipped when there is none. What was written before a failure stays.
Status store_rules(state::Project& project, const std::optional<std::string>& instructions,
                   const std::vector<ClassRule>& classes);

// Only ASCII letters, digits, '-' and '_' survive: the code goes into a URL path.
std::string clean_rule_set_id(std::string_view stored);
// Keeps, in order, the detections named exactly like one of the classes.
void keep_rule_classes(std::vector<training::PlatformDetection>& detections, const std::vector<ClassRule>& classes);

// Trimmed and cut to 1000 characters.
std::string clip_instructions(std::string_view text);

}  // namespace tagloom::ai

namespace tagloom::support {
template <>
struct ArgDecode<ai::ClassRule> {
  static std::expected<ai::ClassRule, std::string> decode(const json& v) { return ai::read_class_rule(v); }
};
}  // namespace tagloom::support
