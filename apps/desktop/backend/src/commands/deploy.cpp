#include "commands/command.hpp"
#include "commands/register.hpp"
#include "deploy/report.hpp"
#include "state/app_state.hpp"
#include "support/fs_util.hpp"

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
        return with_failure_text("导出报告异常：{e}", [&]() -> Result<json> {
          TRY(deploy::build_delivery_report(*project, a.run_id, fs::path(a.path)));
          return json(nullptr);
        });
      });
}
}  // namespace
// ---- end of delivery report ----

void register_deploy_commands(CommandTable& t) { add_report_command(t); }

}  // namespace tagloom::commands
