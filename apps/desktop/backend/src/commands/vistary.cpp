// The commands of the 澄眺 platform client and the cloud model list. Each body is the blocking
// part: the dispatcher already runs it on its pool.
#include "ai/models.hpp"
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "lib/progress.hpp"
#include "runtime/runtime.hpp"
#include "training/jobs.hpp"
#include "vistary/login.hpp"
#include "vistary/models.hpp"
#include "vistary/pull.hpp"
#include "vistary/upload.hpp"

namespace tagloom::support {

// The decoder behind `a.req<vistary::PullOptions>("options")` in `vy_pull_alarms`. The position of
// a name in `keys` is the index `i` the lambda gets, so "withBoxes" at position 2 lands in `case
// 2`. A key that is added or moved needs the same change in the switch, or values go into the
// wrong fields.
template <>
struct ArgDecode<vistary::PullOptions> {
  static std::expected<vistary::PullOptions, std::string> decode(const json& v) {
    static constexpr std::array<const char*, 4> keys = {"days", "max", "withBoxes", "model"};
    return decode_record<vistary::PullOptions>(
        v, keys, 3, "struct PullOptions",
        [](vistary::PullOptions& o, size_t i, const json& f) -> std::expected<void, std::string> {
          switch (i) {
            case 0: return decode_into(o.days, f);
            case 1: return decode_into(o.max, f);
            case 2: return decode_into(o.with_boxes, f);
            default:
              // An explicit null leaves `o.model` as `PullOptions` set it up. The other three
              // fields have no such exception: their null goes on to `decode_into`.
              if (f.is_null()) return {};
              return decode_into(o.model, f);
          }
        });
  }
};

}  // namespace tagloom::support

namespace tagloom::commands {

namespace {
struct CodeArgs {
  std::string device_code;
};
struct ModelIdArgs {
  std::string id;
};
struct UploadArgs {
  int64_t run_id = 0;
  std::string name;
};
struct PullArgs {
  vistary::PullOptions options;
};

// Hands out a reference into the runtime state, not a copy, so it may be used only while that
// state lives.
const std::filesystem::path& settings_dir(Ctx& ctx) { return ctx.state<runtime::Runtime>().roaming_dir; }
}  // namespace

// Ties each command name to its body and, through `add`, to a reader that fills the argument
// struct first. The names, and the camelCase keys the readers ask for, are what callers send, so
// renaming one here breaks its callers.
void register_vistary_commands(CommandTable& t) {
  t.add0("vy_login_start", [](Ctx& ctx) -> Result<json> {
    return with_failure_text("登录异常：{e}", [&] { return vistary::device_login_start(settings_dir(ctx)); });
  });
  t.add<CodeArgs>(
      "vy_login_poll", [](const ArgReader& a) { return CodeArgs{a.req<std::string>("deviceCode")}; },
      [](Ctx& ctx, CodeArgs& a) -> Result<json> {
        return with_failure_text("登录异常：{e}", [&] {
          return vistary::device_login_poll(ctx.state<runtime::Runtime>(), a.device_code);
        });
      });
  t.add0("vy_logout", [](Ctx& ctx) -> Result<json> {
    // The return type is spelled out because `TRY` returns an error while the last line returns
    // json; the two would not deduce to one type. An error leaves only this inner lambda, so it
    // still passes through `with_failure_text`.
    return with_failure_text("退出异常：{e}", [&]() -> Result<json> {
      TRY(vistary::revoke_device_token(ctx.state<runtime::Runtime>()));
      return json(nullptr);
    });
  });
  t.add0("vy_account", [](Ctx& ctx) -> Result<json> {
    return with_failure_text("读取异常：{e}", [&] { return vistary::fetch_account(settings_dir(ctx)); });
  });
  t.add0("vy_models", [](Ctx& ctx) -> Result<json> {
    return with_failure_text("读取异常：{e}", [&] { return vistary::list_custom_models(settings_dir(ctx)); });
  });
  t.add<ModelIdArgs>(
      "vy_delete_model", [](const ArgReader& a) { return ModelIdArgs{a.req<std::string>("id")}; },
      [](Ctx& ctx, ModelIdArgs& a) -> Result<json> {
        return with_failure_text("删除异常：{e}", [&]() -> Result<json> {
          TRY(vistary::delete_custom_model(settings_dir(ctx), a.id));
          return json(nullptr);
        });
      });
  t.add<UploadArgs>(
      "vy_upload_model",
      [](const ArgReader& a) { return UploadArgs{a.req<int64_t>("runId"), a.req<std::string>("name")}; },
      [](Ctx& ctx, UploadArgs& a) -> Result<json> {
        // Looked up outside `with_failure_text`, so a failure to get the project is returned as it
        // is, without the upload text around it. The local keeps its hold on the project until the
        // upload has returned.
        auto project = TRY(project_of(ctx));
        return with_failure_text("上传异常：{e}", [&] {
          return vistary::upload_custom_model(*project, ctx.state<runtime::Runtime>(), a.run_id, a.name, ctx.app());
        });
      });
  t.add<PullArgs>(
      "vy_pull_alarms", [](const ArgReader& a) { return PullArgs{a.req<vistary::PullOptions>("options")}; },
      [](Ctx& ctx, PullArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return with_failure_text("拉取异常：{e}", [&]() -> Result<json> {
          // Declared inside the lambda so that it lives for the whole pull, which reports through
          // it by reference.
          lib::ProgressEmitter progress(ctx.app(), "vistary-progress");
          auto r = TRY(vistary::pull_alarms(*project, ctx.state<runtime::Runtime>(), ctx.state<training::Predictor>(),
                                            a.options, progress, ctx.app()));
          return vistary::pull_result_json(r);
        });
      });
  t.add0("ai_models", [](Ctx& ctx) -> Result<json> {
    return with_failure_text("读取模型异常：{e}", [&] { return ai::ai_models(settings_dir(ctx)); });
  });
}

}  // namespace tagloom::commands
