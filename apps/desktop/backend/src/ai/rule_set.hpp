#pragma once
// The project's rules mirrored on the platform as one rule set, bound by its code in the project.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/rules.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::share {
struct ShareSession;
}
namespace tagloom::team {
struct Member;
}

namespace tagloom::ai {

inline constexpr size_t kRuleSetNameMax = 60;

// "Tagloom · " and the project's name, trimmed and cut to 60 characters.
std::string rule_set_name(std::string_view project_name);
// The body that both an update and a creation carry: name, classes, instructions.
Result<json> rule_set_body(const RuleConfig& rules, std::string_view project_name);

// Updates the bound rule set, or creates one (disabled, every scene) and binds it when none is
// bound or the platform answers the update with 404. Returns the code that now carries the rules.
Result<std::string> sync_rule_set(state::Project& project, const std::filesystem::path& settings_dir);
// {code, enabled, scenes, name}, or null while no rule set is bound (then no key is needed).
Result<json> rule_set_info(state::Project& project, const std::filesystem::path& settings_dir);
Status set_rule_set_enabled(state::Project& project, const std::filesystem::path& settings_dir, bool enabled);

// A save of the rules: store, tell the session serving the project as `member` (both given or
// neither), and synchronise when a rule set is bound. Null, or the warning that the rules were
// saved but the synchronisation failed.
Result<json> save_rules(state::Project& project, share::ShareSession* session, const team::Member* member,
                        const std::optional<std::string>& instructions, const std::vector<ClassRule>& classes,
                        const std::filesystem::path& settings_dir);

}  // namespace tagloom::ai
