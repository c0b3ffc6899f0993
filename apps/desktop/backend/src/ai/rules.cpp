/*
 * Reads, stores and converts a project's recognition rules. load_rules joins two project settings
 * with the label table into one RuleConfig, and store_rules writes the instructions and
 * descriptions back to those places. The remaining functions decode and encode the JSON form,
 * clean texts before they are stored or sent, and filter detections by class name.
 */
#include "ai/rules.hpp"

#include <array>

#include "annotations/labels.hpp"
#include "lib/project_settings.hpp"
#include "support/unicode.hpp"

namespace tagloom::ai {

namespace {
constexpr const char* kClassRuleName = "struct ClassRule";
// `name` first: the record reader takes the leading fields as the required ones.
constexpr std::array<const char*, 4> kKeys = {"name", "id", "prompt", "description"};

// The field number is an index into kKeys, so the cases must follow the order of that array; the
// default is index 3, the description.
std::expected<void, std::string> apply_field(ClassRule& c, size_t field, const json& v) {
  switch (field) {
    case 0: return support::decode_into(c.name, v);
    case 1: return support::decode_into(c.id, v);
    case 2: return support::decode_into(c.prompt, v);
    default: return support::decode_into(c.description, v);
  }
}
}  // namespace

std::expected<ClassRule, std::string> read_class_rule(const json& v) {
  if (!v.is_object()) return std::unexpected(support::invalid_type(v, kClassRuleName));
  // The 1 is the number of leading keys that are required: name alone.
  return support::decode_record<ClassRule>(v, kKeys, 1, kClassRuleName, apply_field);
}

json class_rule_json(const ClassRule& c) {
  json j = json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["prompt"] = c.prompt;
  j["description"] = c.description;
  return j;
}

json rule_config_json(const RuleConfig& r) {
  json classes = json::array();
  for (const auto& c : r.classes) classes.push_back(class_rule_json(c));
  json j = json::object();
  j["instructions"] = r.instructions;
  j["classes"] = std::move(classes);
  j["ruleSet"] = r.rule_set;
  return j;
}

Result<RuleConfig> load_rules(state::Project& project) {
  RuleConfig r;
  // A setting that was never stored reads as empty text, so callers need not tell the two apart.
  r.instructions = TRY(lib::get_setting(project, kInstructionsKey)).value_or("");
  for (auto& l : TRY(annotations::read_labels(project)))
    r.classes.push_back(ClassRule{l.id, std::move(l.name), std::move(l.prompt), std::move(l.description)});
  r.rule_set = TRY(lib::get_setting(project, kRuleSetKey)).value_or("");
  return r;
}

Status store_rules(state::Project& project, const std::optional<std::string>& instructions,
                   const std::vector<ClassRule>& classes) {
  // An empty text that is given does overwrite the stored instructions; only an absent one leaves
  // them alone.
  if (instructions) TRY(lib::set_setting(project, kInstructionsKey, clip_instructions(*instructions)));
  auto labels = TRY(annotations::read_labels(project));
  for (const auto& c : classes) {
    for (const auto& l : labels) {
      // Matching is by exact name and ignores the id in the rule. The break keeps a second label
      // of the same name unchanged.
      if (l.name != c.name) continue;
      TRY(annotations::set_label_description(project, l.id, c.description));
      break;
    }
  }
  return {};
}

std::string clean_rule_set_id(std::string_view stored) {
  std::string out;
  for (char ch : stored) {
    // Explicit ranges do not depend on the locale and drop each byte of a non-ASCII character.
    // "rs/../12?" becomes "rs12", so no slash or question mark can alter the request path.
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_';
    if (keep) out.push_back(ch);
  }
  return out;
}

void keep_rule_classes(std::vector<training::PlatformDetection>& detections, const std::vector<ClassRule>& classes) {
  // Returning true erases the detection, so an empty class list removes them all.
  std::erase_if(detections, [&](const training::PlatformDetection& d) {
    for (const auto& c : classes)
      if (c.name == d.name) return false;
    return true;
  });
}

std::string clip_instructions(std::string_view text) {
  // Trimmed before the cut, so surrounding blanks do not use up the limit.
  return annotations::take_chars(trim_unicode(text), kInstructionsMax);
}

}  // namespace tagloom::ai
