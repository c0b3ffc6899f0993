// Recognition rules, their platform rule set, the rule chat and cloud detection.
#include <exception>

#include "ai/chat.hpp"
#include "ai/detect.hpp"
#include "ai/prelabel.hpp"
#include "ai/rule_set.hpp"
#include "ai/rules.hpp"
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "lib/progress.hpp"
#include "lib/project_settings.hpp"
#include "runtime/runtime.hpp"
#include "share/session_api.hpp"
#include "state/app_state.hpp"
#include "training/predict.hpp"
#include "training/sam.hpp"
#include "vistary/platform.hpp"

namespace tagloom::commands {

namespace {

// The parser lambda fills this struct by position, so the order of the fields must match the order
// of its reads. Missing instructions stay unset and are passed on that way, while classes are
// required.
struct SaveRulesArgs {
  std::optional<std::string> instructions;
  std::vector<ai::ClassRule> classes;
};
struct EnabledArgs {
  bool enabled = false;
};
struct ChatArgs {
  std::vector<ai::ChatMsg> messages;
};
// Filled by position as well: imageId, model, conf.
struct DetectArgs {
  int64_t image_id = 0;
  std::string model;
  double conf = 0;
};
struct CloudPrelabelArgs {
  std::string model;
  double conf = 0;
};

// The sink keeps a pointer to the app handle, not a copy, so it must not be used after `app` is
// gone.
training::LogSink assist_log_sink(lib::AppHandle& app) {
  return [app = &app](const std::string& line) { lib::emit_assist_log(*app, line); };
}

// A task that ended without a result (it threw) fails with the command's own activity text.
template <class F>
Result<json> platform_task(const char* activity, F&& work) {
  // Only exceptions are reworded here. A failed Result from `work` passes through with its own
  // message, so a missing key, for instance, is not reported as a crash of the activity.
  try {
    return work();
  } catch (const std::exception& e) {
    // `activity` is a translation key with an {e} slot: "同步异常：{e}" and an exception saying
    // "timeout" give "同步异常：timeout", or its translation.
    return fail(AppError::message(i18n::tr(activity, {{"e", e.what()}})));
  }
}

}  // namespace

// Every handler gets the project first and returns that error before doing anything else. The
// handlers that go through platform_task turn exceptions into a message of their own; the ones for
// loading, saving and unbinding rules return their results directly.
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
        // Without a session both `session` and `host` stay empty, and save_rules gets null for
        // each. `host` is a local so that the pointer to it stays valid through the call.
        if (session) host = share::session_host_member(*session);
        auto& rt = ctx.state<runtime::Runtime>();
        return ai::save_rules(*project, session.get(), host ? &*host : nullptr, a.instructions, a.classes,
                              rt.roaming_dir);
      });
  t.add0("ai_unbind_rules", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    // Writes one project setting and calls nothing else, so the exception wrapper of its
    // neighbours is left out.
    TRY(lib::set_setting(*project, ai::kRuleSetKey, ""));
    return json(nullptr);
  });
  t.add0("ai_sync_rules", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    // The lambda may capture locals by reference because platform_task runs it before returning.
    // Its return type is spelled out since TRY inside it returns an error from the lambda, not
    // from the handler.
    return platform_task("同步异常：{e}", [&]() -> Result<json> {
      return json(TRY(ai::sync_rule_set(*project, ctx.state<runtime::Runtime>().roaming_dir)));
    });
  });
  t.add0("ai_rule_set_info", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return platform_task("读取异常：{e}",
                   [&]() -> Result<json> { return ai::rule_set_info(*project, ctx.state<runtime::Runtime>().roaming_dir); });
  });
  t.add<EnabledArgs>(
      "ai_rules_platform_enabled", [](const ArgReader& a) { return EnabledArgs{a.req<bool>("enabled")}; },
      [](Ctx& ctx, EnabledArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return platform_task("设置异常：{e}", [&]() -> Result<json> {
          // The call's own value is not passed on; success answers null.
          TRY(ai::set_rule_set_enabled(*project, ctx.state<runtime::Runtime>().roaming_dir, a.enabled));
          return json(nullptr);
        });
      });
  t.add<ChatArgs>(
      "ai_chat_rules", [](const ArgReader& a) { return ChatArgs{a.req<std::vector<ai::ChatMsg>>("messages")}; },
      [](Ctx& ctx, ChatArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return platform_task("聊天异常：{e}", [&]() -> Result<json> {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          // The chat gets the whole message list from the caller on each call; this handler keeps
          // none of it between calls.
          return ai::chat_reply_json(TRY(ai::chat_rules(*project, rt, predictor, a.messages, assist_log_sink(ctx.app()))));
        });
      });
  t.add<DetectArgs>(
      "ai_detect",
      [](const ArgReader& a) {
        return DetectArgs{a.req<int64_t>("imageId"), a.req<std::string>("model"), a.req<double>("conf")};
      },
      [](Ctx& ctx, DetectArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return platform_task("澄眺 AI 异常：{e}", [&]() -> Result<json> {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          // Asked for first, so that without a key the command ends before the image is looked up
          // or sent.
          auto creds = TRY(vistary::require_api_key(rt.roaming_dir));
          auto [stored, hash] = TRY(images::lookup_image_path(*project, a.image_id));
          (void)hash;
          auto rules = TRY(ai::load_rules(*project));
          // The catalogue's path is resolved against the project folder before use. The project's
          // rules are loaded anew for each call, so a rule saved just before already counts.
          auto found = TRY(ai::detect_image_cloud(creds, images::resolve_stored_path(project->folder, stored), a.model,
                                                  a.conf, rules));
          // The cloud result is only the input here: the boxes go through sam_outline_boxes with
          // the image id, and what that returns is the reply. The handler itself stores no
          // annotations.
          auto d = TRY(training::sam_outline_boxes(*project, rt, predictor, a.image_id, found, assist_log_sink(ctx.app())));
          return training::detections_to_json(d);
        });
      });
  t.add<CloudPrelabelArgs>(
      "ai_prelabel_all",
      [](const ArgReader& a) { return CloudPrelabelArgs{a.req<std::string>("model"), a.req<double>("conf")}; },
      [](Ctx& ctx, CloudPrelabelArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return platform_task("预标注异常：{e}", [&]() -> Result<json> {
          auto& rt = ctx.state<runtime::Runtime>();
          auto& predictor = ctx.state<training::Predictor>();
          // The emitter is a local that lives for the whole run, because progress goes out as
          // "prelabel-progress" events while the command's reply, the summary, comes only at the
          // end.
          lib::ProgressEmitter progress(ctx.app(), "prelabel-progress");
          auto sum = TRY(ai::run_ai_prelabel_all(*project, rt, predictor, a.model, a.conf, progress,
                                                 assist_log_sink(ctx.app())));
          return training::serialize_prelabel_summary(sum);
        });
      });
}

}  // namespace tagloom::commands
