/*
 * Registers the commands that report on the runtime environment, install it, test download speed
 * and save settings. The first three wrap their work in a catch that turns an exception into a
 * failed result with a text naming the task. Settings arrive as one JSON object, decoded by the
 * specialization below before the save command stores them.
 */
#include <exception>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/env_status.hpp"
#include "runtime/installer.hpp"
#include "runtime/speed_test.hpp"
#include "runtime/runtime.hpp"

namespace tagloom::support {

// Lets a.req<lib::Settings> read a whole record. It has to stand before that use, since a
// specialization must be declared before the template is instantiated for the type.
template <>
struct ArgDecode<lib::Settings> {
  static std::expected<lib::Settings, std::string> decode(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Settings"));
    auto s = lib::settings_from_json(v);
    // The decoder's error type is plain text, so only the cause of the settings error is passed
    // on.
    if (!s) return std::unexpected(s.error().cause);
    return std::move(*s);
  }
};

}  // namespace tagloom::support

namespace tagloom::commands {

namespace {
struct EnvStatusArgs {
  bool refresh = false;
};
struct SaveSettingsArgs {
  lib::Settings settings;
};
struct VariantArgs {
  std::string variant;
};
}  // namespace

void register_runtime_commands(CommandTable& t) {
  t.add<EnvStatusArgs>(
      "env_status", [](const ArgReader& a) { return EnvStatusArgs{a.req<bool>("refresh")}; },
      [](Ctx& ctx, EnvStatusArgs& a) -> Result<json> {
        auto& rt = ctx.state<runtime::Runtime>();
        try {
          return runtime::collect_env_status(rt, a.refresh);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("环境检查异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<VariantArgs>(
      "env_install", [](const ArgReader& a) { return VariantArgs{a.req<std::string>("variant")}; },
      [](Ctx& ctx, VariantArgs& a) -> Result<json> {
        // An error from run_env_install returns through TRY as it is; the catch adds the install
        // text to exceptions only.
        try {
          TRY(runtime::run_env_install(ctx.app(), ctx.state<runtime::Runtime>(), a.variant));
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("安装任务异常：{e}", {{"e", e.what()}})));
        }
        return json(nullptr);
      });
  t.add<VariantArgs>(
      "speed_test", [](const ArgReader& a) { return VariantArgs{a.req<std::string>("variant")}; },
      [](Ctx&, VariantArgs& a) -> Result<json> {
        // The variant is all the probe needs, so this command runs without touching the
        // application context.
        try {
          auto r = TRY(runtime::probe_download_speed(a.variant));
          return runtime::speed_test_to_json(r);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("测速任务异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add<SaveSettingsArgs>(
      "save_settings", [](const ArgReader& a) { return SaveSettingsArgs{a.req<lib::Settings>("settings")}; },
      [](Ctx& ctx, SaveSettingsArgs& a) -> Result<json> {
        // Settings go to the runtime and not to a project, so saving works with no project open.
        TRY(lib::store_settings(ctx.state<runtime::Runtime>(), a.settings));
        return json(nullptr);
      });
}

}  // namespace tagloom::commands
