/*
 * Registers the dataset export and the commands that assign and count splits. All of them need an
 * open project; the export also takes the app handle and the runtime, while the split commands
 * work on the project alone.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "dataset_export/job.hpp"
#include "dataset_export/splits.hpp"
#include "i18n/translate.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {
struct ExportArgs {
  dataset_export::ExportOptions options;
  std::optional<evaltools::Anonymize> anonymize;
};
struct AssignArgs {
  dataset_export::SplitRatios ratios;
  bool all = false;
};
}  // namespace

void register_dataset_export_commands(CommandTable& t) {
  t.add<ExportArgs>(
      "export_dataset",
      [](const ArgReader& a) {
        return ExportArgs{a.req<dataset_export::ExportOptions>("options"), a.opt<evaltools::Anonymize>("anonymize")};
      },
      [](Ctx& ctx, ExportArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // Masking changes the placed files in place: it must never reach a link to a project image.
        if (a.anonymize) a.options.copy_files = true;
        // Held as a shared pointer, so the job can keep its own share of the runtime.
        auto rt = ctx.shared_state<runtime::Runtime>();
        // Only thrown exceptions get the export text below. A failure returned by the job leaves
        // through TRY with its own message, and without this catch an exception would get the
        // generic text of the command table.
        try {
          auto r = TRY(dataset_export::run_export_job(ctx.app(), project, rt, a.options, a.anonymize));
          return dataset_export::export_result_value(r);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::fill(i18n::translate("导出任务异常：{e}"), {{"e", e.what()}})));
        }
      });
  t.add<AssignArgs>(
      "assign_splits",
      [](const ArgReader& a) {
        return AssignArgs{a.req<dataset_export::SplitRatios>("ratios"), a.req<bool>("all")};
      },
      [](Ctx& ctx, AssignArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // Answers in the same form as split_summary, so a caller can read both replies alike.
        return dataset_export::split_summary_json(TRY(dataset_export::assign_split_rows(*project, a.ratios, a.all)));
      });
  t.add0("split_summary", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    return dataset_export::split_summary_json(TRY(dataset_export::count_splits(*project)));
  });
}

}  // namespace tagloom::commands
