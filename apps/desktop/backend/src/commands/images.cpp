/*
 * Registers the commands that import, list, prepare and delete pictures of the open project.
 * Arguments are read into a small struct by the first lambda, and the second one works on that
 * struct after fetching the project. Import and delete hand their work to a task function inside
 * with_failure_text; listing and preparing call straight through.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "images/listing.hpp"
#include "images/screen_ahead.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {
struct ImportArgs {
  std::vector<std::string> paths;
  bool copy = false;
};
struct ListArgs {
  std::optional<std::string> status;
  uint32_t offset = 0;
  uint32_t limit = 0;
};
struct PrepareArgs {
  std::vector<int64_t> ids;
};
struct DeleteArgs {
  std::string scope;
  // Read only when the scope is "ids"; the other scopes ignore it.
  std::optional<std::vector<int64_t>> ids;
};

}  // namespace

void register_images_commands(CommandTable& t) {
  t.add<ImportArgs>(
      "import_images",
      [](const ArgReader& a) { return ImportArgs{a.req<std::vector<std::string>>("paths"), a.req<bool>("copy")}; },
      [](Ctx& ctx, ImportArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // The strings from the caller become filesystem paths here, one for one and in the same
        // order.
        std::vector<std::filesystem::path> paths(a.paths.begin(), a.paths.end());
        return with_failure_text("导入任务异常：{e}", [&]() -> Result<json> {
          return images::import_result_json(TRY(images::import_images_task(ctx.app(), *project, paths, a.copy)));
        });
      });
  t.add<ListArgs>(
      "list_images",
      [](const ArgReader& a) {
        return ListArgs{a.opt<std::string>("status"), a.req<uint32_t>("offset"), a.req<uint32_t>("limit")};
      },
      [](Ctx& ctx, ListArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return images::list_images(*project, a.status, a.offset, a.limit);
      });
  // Fire and forget: the editor names the pictures it will likely show next.
  t.add<PrepareArgs>(
      "prepare_screens", [](const ArgReader& a) { return PrepareArgs{a.req<std::vector<int64_t>>("imageIds")}; },
      [](Ctx& ctx, PrepareArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // The ScreenAhead object is optional: without it the request does nothing and still
        // succeeds, as the caller expects no result beyond an empty object.
        auto ahead = ctx.registry().try_get<images::ScreenAhead>();
        if (ahead) ahead->replace(project, images::screen_jobs(*project, a.ids));
        return json::object();
      });
  t.add<DeleteArgs>(
      "delete_images",
      [](const ArgReader& a) { return DeleteArgs{a.req<std::string>("scope"), a.opt<std::vector<int64_t>>("ids")}; },
      [](Ctx& ctx, DeleteArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // The scope text picks one of three alternatives, and any other text is refused before
        // deletion starts. With "ids" and no list, the scope becomes an empty DeleteIds, so a
        // forgotten list never widens into "last" or "all".
        images::DeleteScope scope;
        if (a.scope == "ids")
          scope = images::DeleteIds{a.ids.value_or(std::vector<int64_t>{})};
        else if (a.scope == "last")
          scope = images::DeleteLast{};
        else if (a.scope == "all")
          scope = images::DeleteAll{};
        else
          return fail(AppError::message(i18n::fill(i18n::translate("不支持的删除范围：{s}"), {{"s", a.scope}})));
        return with_failure_text("删除任务异常：{e}",
                        [&]() -> Result<json> { return json(TRY(images::delete_images_task(*project, scope))); });
      });
}

}  // namespace tagloom::commands
