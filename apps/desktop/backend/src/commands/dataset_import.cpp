/*
 * Registers the folder import and the query for the latest import. The import reports progress as
 * events while it runs and replies with its result. The query keeps its last answer on the project
 * and reads the images table again only when the database has changed since.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "dataset_import/merge.hpp"
#include "i18n/translate.hpp"
#include "lib/progress.hpp"
#include "state/app_state.hpp"
#include "state/project.hpp"

namespace tagloom::commands {

namespace {
struct DirArgs {
  std::string dir;
};
}  // namespace

void register_dataset_import_commands(CommandTable& t) {
  t.add<DirArgs>(
      "import_dataset", [](const ArgReader& a) { return DirArgs{a.req<std::string>("dir")}; },
      [](Ctx& ctx, DirArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        try {
          lib::ProgressEmitter emitter(ctx.app(), "import-progress");
          // The callback borrows the emitter, which lives only until the end of this try block.
          auto r = TRY(dataset_import::import_dataset_folder(*project, a.dir,
                                                             [&](uint64_t d, uint64_t n) { emitter(d, n); }));
          return dataset_import::dataset_import_result_json(r);
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("导入任务异常：{e}", {{"e", e.what()}})));
        }
      });
  t.add0("last_import", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(state::require_project(ctx.state<state::AppState>()));
    auto [lock, db] = project->lock();
    // Any write through this connection moves the first mark, a commit through another the second.
    const int64_t changes = sqlite3_total_changes64(db.raw());
    const int64_t version = TRY(db.query_value<int64_t>("PRAGMA data_version"));
    auto& known = project->last_import;
    if (known.total_changes != changes || known.data_version != version) {
      // Counts the images of the highest batch, leaving out batch 0. With batches 0, 1, 2, 2 the
      // count is 2; with only zeros, or no images, it is 0.
      auto st = TRY(db.prepare(
          "SELECT COUNT(*), MAX(created_at) FROM images\n"
          "             WHERE batch = (SELECT MAX(batch) FROM images) AND batch > 0"));
      state::Project::LastImport read;
      if (TRY(st.step())) {
        read.count = st.col<int64_t>(0);
        // With no matching rows MAX gives NULL, so the time is read only for a count above zero.
        read.created_at = read.count ? st.col<int64_t>(1) : 0;
      }
      // These marks were read before the query, so a commit from another connection in between
      // still shows as a difference next time.
      read.total_changes = changes;
      read.data_version = version;
      known = read;
    }
    // An empty result is remembered too, and answered as null.
    if (known.count == 0) return json(nullptr);
    json j = json::object();
    j["count"] = known.count;
    j["createdAt"] = known.created_at;
    return j;
  });
}

}  // namespace tagloom::commands
