/*
 * Keeps a copy of the project's recognition rules on the platform and remembers its code in the
 * project settings. save_rules stores locally first and calls sync_rule_set only if a code is
 * bound; sync_rule_set updates that rule set or creates and binds a new one. rule_set_info and
 * set_rule_set_enabled work on the bound code and never create anything.
 */
#include "ai/rule_set.hpp"

#include "ai/payload.hpp"
#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "lib/project_settings.hpp"
#include "share/session_api.hpp"
#include "support/unicode.hpp"
#include "team/activity.hpp"
#include "team/members.hpp"
#include "vistary/platform.hpp"

namespace tagloom::ai {

std::string rule_set_name(std::string_view project_name) {
  std::string whole = "Tagloom · " + std::string(project_name);
  // The prefix takes 10 of the 60 characters, leaving 50 for the project name. Trimming the joined
  // text means an empty project name also loses the prefix's last space.
  return annotations::take_chars(trim_unicode(whole), kRuleSetNameMax);
}

Result<json> rule_set_body(const RuleConfig& rules, std::string_view project_name) {
  json body = json::object();
  // The class limits are checked here, so a refused class list ends a synchronisation before any
  // request is sent.
  body["classes"] = TRY(build_class_payload(rules.classes));
  body["instructions"] = clip_instructions(rules.instructions);
  body["name"] = rule_set_name(project_name);
  return body;
}

Result<std::string> sync_rule_set(state::Project& project, const std::filesystem::path& settings_dir) {
  auto creds = TRY(vistary::require_api_key(settings_dir));
  auto rules = TRY(load_rules(project));
  json body = TRY(rule_set_body(rules, project.name));
  // Cleaned before use in the path; a value with nothing usable left counts as unbound and leads
  // to a creation.
  std::string code = clean_rule_set_id(rules.rule_set);
  if (!code.empty()) {
    auto updated = vistary::put_platform_json(creds.base + "/v1/rule-sets/" + code, creds.key, body);
    if (updated) return code;
    // Only a reply that says "not found" means the rule set is gone: any other failure (a refused
    // key, a full quota, a port with those digits) would bind the project to a duplicate.
    if (updated.error().http_status != 404) return fail(std::move(updated.error()));
  }
  // The creation's body, its members in byte order as every body the program assembles.
  json create = json::object();
  // The parts can be moved out because the update, the only other user of body, is already over.
  create["classes"] = std::move(body["classes"]);
  create["enabled"] = false;
  create["instructions"] = std::move(body["instructions"]);
  create["name"] = std::move(body["name"]);
  create["scenes"] = json::array({"*"});
  json reply = TRY(vistary::post_platform_json(creds.base + "/v1/rule-sets", creds.key, create));
  auto it = reply.is_object() ? reply.find("code") : reply.end();
  // The object test comes first: for a reply of another type the iterator is just a placeholder
  // and must not be read.
  if (!reply.is_object() || it == reply.end() || !it->is_string())
    return fail(AppError::message(i18n::translate("澄眺平台没有返回规则编号")));
  std::string created = it->get<std::string>();
  // Replaces the old code, so that the next synchronisation updates this rule set instead of
  // creating another.
  TRY(lib::set_setting(project, kRuleSetKey, created));
  return created;
}

Result<json> rule_set_info(state::Project& project, const std::filesystem::path& settings_dir) {
  auto rules = TRY(load_rules(project));
  std::string code = clean_rule_set_id(rules.rule_set);
  if (code.empty()) return json(nullptr);
  auto creds = TRY(vistary::require_api_key(settings_dir));
  json reply = TRY(vistary::get_platform_json(creds.base + "/v1/rule-sets/" + code, creds.key));
  // Gives null for an absent member or a reply that is no object, so incomplete answers still
  // produce all four keys.
  auto field = [&](const char* key) -> json {
    if (!reply.is_object()) return json(nullptr);
    auto it = reply.find(key);
    return it == reply.end() ? json(nullptr) : *it;
  };
  json enabled = field("enabled");
  json out = json::object();
  out["code"] = code;
  // Anything but a boolean is reported as disabled.
  out["enabled"] = enabled.is_boolean() ? enabled.get<bool>() : false;
  out["scenes"] = field("scenes");
  out["name"] = field("name");
  return out;
}

Status set_rule_set_enabled(state::Project& project, const std::filesystem::path& settings_dir, bool enabled) {
  auto rules = TRY(load_rules(project));
  std::string code = clean_rule_set_id(rules.rule_set);
  if (code.empty()) return fail(AppError::message(i18n::translate("先同步到澄眺平台")));
  auto creds = TRY(vistary::require_api_key(settings_dir));
  json body = json::object();
  // Only the switch is sent, so this works without building the class payload or meeting its
  // limits.
  body["enabled"] = enabled;
  TRY(vistary::put_platform_json(creds.base + "/v1/rule-sets/" + code, creds.key, body));
  return {};
}

Result<json> save_rules(state::Project& project, share::ShareSession* session, const team::Member* member,
                        const std::optional<std::string>& instructions, const std::vector<ClassRule>& classes,
                        const std::filesystem::path& settings_dir) {
  TRY(store_rules(project, instructions, classes));
  // Announced before the synchronisation, because the local rules have changed whether or not the
  // platform accepts them.
  if (session && member) team::announce_label_change(*session, *member, i18n::translate("更新了识别规则"));
  auto rules = TRY(load_rules(project));
  if (rules.rule_set.empty()) return json(nullptr);
  Result<std::string> synced;
  // By now the rules are stored, and neither outcome below undoes that. An exception is returned
  // as a failure, an ordinary error as the warning text.
  try {
    synced = sync_rule_set(project, settings_dir);
  } catch (const std::exception& e) {
    return fail(AppError::message(i18n::tr("同步异常：{e}", {{"e", e.what()}})));
  }
  if (synced) return json(nullptr);
  return json(i18n::tr("规则已保存，但同步到澄眺平台失败：{e}", {{"e", format_error(synced.error())}}));
}

}  // namespace tagloom::ai
