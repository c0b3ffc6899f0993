/*
 * Registers the commands that split a project into packages, list the packages, and merge one back
 * in. Split and merge take their options as one decoded record and turn a thrown exception into a
 * failed result with their own text. While splitting, log lines and progress go out as separate
 * events, and the package list is returned only at the end.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "lib/progress.hpp"
#include "packages/merge.hpp"
#include "packages/package_meta.hpp"
#include "packages/split.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {
struct SplitArgs {
  packages::SplitOptions options;
};
struct MergeArgs {
  packages::MergeOptions options;
};
}  // namespace

void register_package_commands(CommandTable& t) {
  t.add<SplitArgs>(
      "split_packages",
      [](const ArgReader& a) { return SplitArgs{a.req<packages::SplitOptions>("options")}; },
      [](Ctx& ctx, SplitArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // May be null; split_into_packages receives the raw pointer, and this shared pointer holds
        // the runtime alive until the call returns.
        auto rt = ctx.shared_state<runtime::Runtime>();
        lib::ProgressEmitter emitter(ctx.app(), "export-progress");
        auto& app = ctx.app();
        // The result of emit is dropped on purpose: a log line that cannot be delivered must not
        // stop the split.
        auto log = [&app](const std::string& line) { (void)app.emit("export-log", json(line)); };
        // Only exceptions reach the catch. An error returned by the split leaves through TRY with
        // its own message unchanged.
        try {
          auto made = TRY(packages::split_into_packages(
              *project, a.options, rt.get(), log,
              [&emitter](uint64_t done, uint64_t total) { emitter.emit_progress_throttled(done, total); }));
          json out = json::array();
          for (const auto& p : made) out.push_back(packages::package_info_json(p));
          return out;
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("分包异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add0("list_packages", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    json out = json::array();
    for (const auto& p : TRY(packages::list_packages(*project)))
      out.push_back(packages::package_info_json(p));
    return out;
  });
  t.add<MergeArgs>(
      "merge_package", [](const ArgReader& a) { return MergeArgs{a.req<packages::MergeOptions>("options")}; },
      [](Ctx& ctx, MergeArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          return packages::merge_result_json(TRY(packages::merge_package_dir(*project, a.options)));
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("合并异常：{e}", {{"e", e.what()}})));
        }
      });
}

}  // namespace tagloom::commands
