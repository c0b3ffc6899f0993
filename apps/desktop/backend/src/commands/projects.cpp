/*
 * Registers the commands that create, open and close projects, describe the current one, and
 * maintain the recent list. Create and open differ only in how they obtain the project; both then
 * hand it to activate_project and return the info it yields. The recent list lives in the roaming
 * data directory and not in a project, so its commands work with none open.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "app/open_project.hpp"
#include "images/project_dir.hpp"
#include "images/project_info.hpp"
#include "images/recent.hpp"
#include "images/summary.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {
struct CreateArgs {
  std::string parent, name, task;
};
}  // namespace

void register_project_commands(CommandTable& t) {
  t.add<CreateArgs>(
      "create_project",
      [](const ArgReader& a) {
        return CreateArgs{a.req<std::string>("parent"), a.req<std::string>("name"), a.req<std::string>("task")};
      },
      [](Ctx& ctx, CreateArgs& a) -> Result<json> {
        auto project = TRY(images::create_project_dir(a.parent, a.name, a.task));
        // Reached only when the directory was created. Ownership moves into activate_project, so
        // the local variable must not be used afterwards.
        auto info = TRY(app::activate_project(ctx.app(), ctx.registry(), std::move(project)));
        return images::info_to_json(info);
      });
  t.add<PathArgs>(
      "open_project", [](const ArgReader& a) { return PathArgs{a.req<std::string>("path")}; },
      [](Ctx& ctx, PathArgs& a) -> Result<json> {
        auto project = TRY(images::load_project(a.path));
        auto info = TRY(app::activate_project(ctx.app(), ctx.registry(), std::move(project)));
        return images::info_to_json(info);
      });
  t.add0("close_project", [](Ctx& ctx) -> Result<json> {
    app::close_open_project(ctx.app(), ctx.registry());
    return json(nullptr);
  });
  t.add0("current_project", [](Ctx& ctx) -> Result<json> {
    // Asks for the current project without requiring one: null tells the caller that none is open,
    // whereas project_stats treats the same state as an error.
    auto project = ctx.state<state::AppState>().current();
    if (!project) return json(nullptr);
    return images::info_to_json(TRY(images::build_project_info(*project)));
  });
  t.add0("project_stats", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    return images::stats_to_json(TRY(images::count_images_by_status(*project)));
  });
  t.add0("recent_projects", [](Ctx& ctx) -> Result<json> {
    auto dir = TRY(ctx.app().roaming_data_dir());
    json out = json::array();
    for (const auto& r : images::read_recent_projects(dir)) out.push_back(images::recent_to_json(r));
    return out;
  });
  t.add<PathArgs>(
      "remove_recent", [](const ArgReader& a) { return PathArgs{a.req<std::string>("path")}; },
      [](Ctx& ctx, PathArgs& a) -> Result<json> {
        auto dir = TRY(ctx.app().roaming_data_dir());
        // The whole list is read, changed in memory and written back; there is no update of a
        // single entry.
        auto list = images::read_recent_projects(dir);
        images::remove_recent_path(list, a.path);
        TRY(images::write_recent_projects(dir, list));
        return json(nullptr);
      });
  // Works from the path alone and ignores the context, so it can describe a project that is not
  // open.
  t.add<PathArgs>(
      "project_summary", [](const ArgReader& a) { return PathArgs{a.req<std::string>("path")}; },
      [](Ctx&, PathArgs& a) -> Result<json> { return images::summary_to_json(images::project_summary(a.path)); });
}

}  // namespace tagloom::commands
