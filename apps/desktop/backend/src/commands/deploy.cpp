/*
 * Registers the commands that turn a training run into something deliverable: a report, exported
 * model formats, a live validation and a service package. Exporting, starting live validation and
 * building the service each check first that the run supports that target, and then do the work
 * inside a wrapper that gives escaping exceptions a text of their own. The live commands share one
 * Live state, through which a running validation is stopped, adjusted or captured.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "deploy/export.hpp"
#include "deploy/live.hpp"
#include "deploy/report.hpp"
#include "deploy/service.hpp"
#include "i18n/translate.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "training/onnx.hpp"

namespace tagloom::commands {

// ---- delivery report ----
namespace {
struct ReportArgs {
  int64_t run_id = 0;
  std::string path;
};

void add_report_command(CommandTable& t) {
  t.add<ReportArgs>(
      "export_report",
      [](const ArgReader& a) { return ReportArgs{a.req<int64_t>("runId"), a.req<std::string>("path")}; },
      [](Ctx& ctx, ReportArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // The wrapper changes only thrown exceptions. An error that TRY returns from the inner
        // function passes through with its own message.
        return with_failure_text("导出报告异常：{e}", [&]() -> Result<json> {
          TRY(deploy::build_delivery_report(*project, a.run_id, fs::path(a.path)));
          return json(nullptr);
        });
      });
}
}  // namespace
// ---- end of delivery report ----

namespace {
struct ExportFormatsArgs {
  int64_t run_id = 0;
  std::vector<std::string> formats;
  uint32_t size = 0;
  std::string out_dir;
};
struct LiveStartArgs {
  int64_t run_id = 0;
  std::string source;
  double conf = 0;
};
struct LiveConfArgs {
  double conf = 0;
};
struct BuildServiceArgs {
  int64_t run_id = 0;
  json config;
  std::string out_dir;
};
}  // namespace

void register_deploy_commands(CommandTable& t) {
  add_report_command(t);
  // Export, live validation and the service package.
  t.add<ExportFormatsArgs>(
      "export_formats",
      [](const ArgReader& a) {
        return ExportFormatsArgs{a.req<int64_t>("runId"), a.req<std::vector<std::string>>("formats"),
                                 a.req<uint32_t>("size"), a.req<std::string>("outDir")};
      },
      [](Ctx& ctx, ExportFormatsArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // Checked outside the wrapper and before any export work, so an unsuitable run is refused
        // with the check's own error and no output is started.
        TRY(training::check_run_capability(*project, a.run_id, training::DeployTarget::Export));
        return with_failure_text("导出异常：{e}", [&]() -> Result<json> {
          auto results = TRY(deploy::run_export_formats(ctx.app(), *project, ctx.state<runtime::Runtime>(), a.run_id,
                                                        a.formats, a.size, a.out_dir));
          // Starting from an explicit array makes an empty result list answer [] and not null.
          json out = json::array();
          for (const auto& r : results) out.push_back(deploy::format_result_json(r));
          return out;
        });
      });
  t.add<LiveStartArgs>(
      "live_start",
      [](const ArgReader& a) {
        return LiveStartArgs{a.req<int64_t>("runId"), a.req<std::string>("source"), a.req<double>("conf")};
      },
      [](Ctx& ctx, LiveStartArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        TRY(training::check_run_capability(*project, a.run_id, training::DeployTarget::LiveValidation));
        return with_failure_text("启动实时验证异常：{e}", [&]() -> Result<json> {
          // Live and the project are handed over as shared pointers, so the validation can hold on
          // to them after this body has returned. The runtime is passed by plain reference.
          TRY(deploy::live_start(ctx.app(), ctx.shared_state<deploy::Live>(), project, ctx.state<runtime::Runtime>(),
                                 a.run_id, a.source, a.conf));
          return json(nullptr);
        });
      });
  t.add0("live_stop", [](Ctx& ctx) -> Result<json> {
    // Needs no open project, so stopping does not depend on the project that the validation was
    // started with.
    deploy::stop_live(ctx.state<deploy::Live>());
    return json(nullptr);
  });
  t.add<LiveConfArgs>(
      "live_conf", [](const ArgReader& a) { return LiveConfArgs{a.req<double>("conf")}; },
      [](Ctx& ctx, LiveConfArgs& a) -> Result<json> {
        // Acts on the shared Live state alone; the run and the source stay those given to
        // live_start.
        TRY(deploy::live_conf(ctx.state<deploy::Live>(), a.conf));
        return json(nullptr);
      });
  t.add0("live_snapshot", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    // The folder comes from the project open now, which is why this command needs one while
    // stopping does not.
    TRY(deploy::live_snapshot(ctx.state<deploy::Live>(), project->folder));
    return json(nullptr);
  });
  t.add<BuildServiceArgs>(
      "build_service",
      [](const ArgReader& a) {
        // A missing config and an explicit null both end up as JSON null, because the optional
        // reader treats them alike. The other two keys are required.
        return BuildServiceArgs{a.req<int64_t>("runId"), a.opt<json>("config").value_or(json(nullptr)),
                                a.req<std::string>("outDir")};
      },
      [](Ctx& ctx, BuildServiceArgs& a) -> Result<json> {
        // Settings that cannot take `model` are refused before anything else is looked at.
        TRY(deploy::service_config_text(a.config));
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        TRY(training::check_run_capability(*project, a.run_id, training::DeployTarget::ServicePackage));
        return with_failure_text("生成服务包异常：{e}", [&]() -> Result<json> {
          // Unlike starting a validation, this replies with the value that the build returns.
          return json(TRY(deploy::build_service(ctx.app(), *project, ctx.state<runtime::Runtime>(), a.run_id,
                                                a.config, a.out_dir)));
        });
      });
}

}  // namespace tagloom::commands
