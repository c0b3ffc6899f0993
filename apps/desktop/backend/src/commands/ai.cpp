// Recognition rules, their platform rule set, the rule chat and cloud detection.
#include <exception>

#include "ai/rule_set.hpp"
#include "ai/rules.hpp"
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "lib/project_settings.hpp"
#include "runtime/runtime.hpp"
#include "share/session_api.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {

struct SaveRulesArgs {
  std::optional<std::string> instructions;
  std::vector<ai::ClassRule> classes;
};
struct EnabledArgs {
  bool enabled = false;
};

// A task that ended without a result (it threw) fails with the command's own activity text.
template <class F>
Result<json> guarded(const char* activity, F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(AppError::message(i18n::tr(activity, {{"e", e.what()}})));
  }
}

}  // namespace

void register_ai_commands(CommandTable& t) {
  t.add0("ai_rules", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return ai::rule_config_json(TRY(ai::load_rules(*project)));
  });
  t.add<SaveRulesArgs>(
      "ai_save_rules",
      [](const ArgReader& a) {
        return SaveRulesArgs{a.opt<std::string>("instructions"), a.req<std::vector<ai::ClassRule>>("classes")};
      },
      [](Ctx& ctx, SaveRulesArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        auto session = session_for(ctx, *project);
        std::optional<team::Member> host;
        if (session) host = share::session_host_member(*session);
        auto& rt = ctx.state<runtime::Runtime>();
        return ai::save_rules(*project, session.get(), host ? &*host : nullptr, a.instructions, a.classes,
                              rt.roaming_dir);
      });
  t.add0("ai_unbind_rules", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    TRY(lib::set_setting(*project, ai::kRuleSetKey, ""));
    return json(nullptr);
  });
  t.add0("ai_sync_rules", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return guarded("同步异常：{e}", [&]() -> Result<json> {
      return json(TRY(ai::sync_rule_set(*project, ctx.state<runtime::Runtime>().roaming_dir)));
    });
  });
  t.add0("ai_rule_set_info", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return guarded("读取异常：{e}",
                   [&]() -> Result<json> { return ai::rule_set_info(*project, ctx.state<runtime::Runtime>().roaming_dir); });
  });
  t.add<EnabledArgs>(
      "ai_rules_platform_enabled", [](const ArgReader& a) { return EnabledArgs{a.req<bool>("enabled")}; },
      [](Ctx& ctx, EnabledArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return guarded("设置异常：{e}", [&]() -> Result<json> {
          TRY(ai::set_rule_set_enabled(*project, ctx.state<runtime::Runtime>().roaming_dir, a.enabled));
          return json(nullptr);
        });
      });
}

}  // namespace tagloom::commands
