/*
 * Puts the commands for dataset versions into the command table: creating, listing, renaming,
 * deleting, restoring, comparing and exporting them. Each handler gets the open project through
 * project_of, calls the versions namespace and turns the result into JSON, or into null where
 * there is nothing to report. Export is the longer path: export_version_job writes the dataset,
 * masks the copies if asked, and only then marks the folder as finished.
 */
#include "versions/versions.hpp"

#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "dataset_export/job.hpp"
#include "dataset_export/writer.hpp"
#include "i18n/translate.hpp"
#include "lib/progress.hpp"
#include "state/app_state.hpp"
#include "versions/diff.hpp"
#include "versions/export.hpp"
#include "versions/restore.hpp"

namespace tagloom::commands {

namespace {
struct VersionCreateArgs {
  std::string name, note;
  dataset_export::SplitRatios ratios;
};
struct RenameArgs {
  int64_t id = 0;
  std::string name, note;
};
struct VersionExportArgs {
  int64_t id = 0;
  dataset_export::ExportOptions options;
  // When empty, the export is not masked, and export_version_job leaves the finishing of the
  // folder to the export itself.
  std::optional<evaltools::Anonymize> anonymize;
};

// Changes the options in its argument before the export starts. A failure at any step returns at
// once, so a masked export that breaks off never reaches finish_export_folder.
Result<dataset_export::ExportResult> export_version_job(Ctx& ctx, state::Project& project, VersionExportArgs& a) {
  // Masking changes the placed files in place: it must never reach a link to a project image.
  if (a.anonymize) a.options.copy_files = true;
  // A masked export is done only once its copies are masked.
  a.options.leave_unfinished = a.anonymize.has_value();
  // Lives on this stack frame and is captured by reference below, so the progress callback must
  // not be called after the export has returned.
  lib::ProgressEmitter emitter(ctx.app(), "export-progress");
  auto result = TRY(versions::export_version_dataset(
      project, a.id, a.options,
      [&emitter](uint64_t done, uint64_t total) { emitter.emit_progress_throttled(done, total); }));
  if (a.anonymize) {
    // The version's own shapes: today's annotations may no longer cover what the version holds.
    evaltools::ImageRegions regions;
    TRY(versions::version_mask_regions(project, a.id, *a.anonymize, regions));
    // Works on placed_files, the files this export has just put in place, and gets the regions by
    // pointer so that the version's shapes are used.
    TRY(dataset_export::anonymize_export(ctx.app(), project, ctx.shared_state<runtime::Runtime>(),
                                         result.placed_files, *a.anonymize, &regions));
    // Must stay last: it does the finishing step that leave_unfinished held back, and by now every
    // copy has been masked.
    TRY(dataset_export::finish_export_folder(a.options.out_dir));
  }
  return result;
}
}  // namespace

void register_version_commands(CommandTable& t) {
  t.add<VersionCreateArgs>(
      "create_version",
      [](const ArgReader& a) {
        // Name and note are both strings and are filled by position, so their order here must
        // follow the struct.
        return VersionCreateArgs{a.req<std::string>("name"), a.req<std::string>("note"),
                          a.req<dataset_export::SplitRatios>("ratios")};
      },
      [](Ctx& ctx, VersionCreateArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return versions::version_info_json(
            TRY(versions::create_version_snapshot(*project, a.name, a.note, a.ratios)));
      });
  t.add0("list_versions", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    json out = json::array();
    for (auto& v : TRY(versions::list_versions(*project))) out.push_back(versions::version_info_json(v));
    return out;
  });
  t.add<RenameArgs>(
      "rename_version",
      [](const ArgReader& a) {
        return RenameArgs{a.req<int64_t>("id"), a.req<std::string>("name"), a.req<std::string>("note")};
      },
      [](Ctx& ctx, RenameArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        TRY(versions::rename_version(*project, a.id, a.name, a.note));
        return json(nullptr);
      });
  t.add<IdArgs>("delete_version", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    auto project = TRY(project_of(ctx));
    TRY(versions::delete_version(*project, a.id));
    return json(nullptr);
  });
  t.add<IdArgs>("restore_version", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    auto project = TRY(project_of(ctx));
    // The restore runs first and its result is then serialized; an error from it passes through
    // TRY and no result is built.
    return versions::restore_result_json(TRY(versions::restore_version(*project, a.id)));
  });
  t.add<IdArgs>("diff_version", read_id, [](Ctx& ctx, IdArgs& a) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return versions::version_diff_json(TRY(versions::diff_version(*project, a.id)));
  });
  t.add<VersionExportArgs>(
      "export_version",
      [](const ArgReader& a) {
        return VersionExportArgs{a.req<int64_t>("id"), a.req<dataset_export::ExportOptions>("options"),
                          a.opt<evaltools::Anonymize>("anonymize")};
      },
      [](Ctx& ctx, VersionExportArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // An exception from writing or masking becomes an ordinary command error, while errors
        // returned by export_version_job keep their own text.
        try {
          return dataset_export::export_result_value(TRY(export_version_job(ctx, *project, a)));
        } catch (const std::exception& e) {
          return fail(AppError::message(i18n::tr("导出异常：{e}", {{"e", e.what()}})));
        }
      });
}

}  // namespace tagloom::commands
