/*
 * Runs one export and, when asked, masks the pictures it wrote. The writer returns the list of
 * placed files, and the masking step works on just that list. With masking on, the folder stays
 * marked unfinished from the writing until the last picture is masked.
 */
#include "dataset_export/job.hpp"

#include "dataset_export/selection.hpp"
#include "lib/progress.hpp"
#include "state/project.hpp"

namespace tagloom::dataset_export {

Status anonymize_export(lib::AppHandle& app, state::Project& project, const std::shared_ptr<runtime::Runtime>& rt,
                        const std::vector<PlacedFile>& placed, const evaltools::Anonymize& anonymize,
                        const evaltools::ImageRegions* regions) {
  // Checked only on the masking path, so an export without masking gets by without a runtime.
  if (!rt) return fail(AppError::framework("state not managed: tloom_lib::runtime::Runtime"));
  lib::ProgressEmitter emitter(app, "export-progress");
  std::vector<std::pair<std::filesystem::path, int64_t>> files;
  files.reserve(placed.size());
  for (auto& f : placed) files.emplace_back(f.path, f.image_id);
  auto log = [&app](const std::string& line) { (void)app.emit("export-log", json(line)); };
  auto progress = [&emitter](uint64_t done, uint64_t total) { emitter.emit_progress_throttled(done, total); };
  return evaltools::anonymize_images(project, *rt, files, anonymize, log, progress, regions);
}

Result<ExportResult> run_export_job(lib::AppHandle& app, const std::shared_ptr<state::Project>& project,
                                    const std::shared_ptr<runtime::Runtime>& rt, const ExportOptions& options,
                                    const std::optional<evaltools::Anonymize>& anonymize) {
  lib::ProgressEmitter emitter(app, "export-progress");
  // A masked export is done only once its copies are masked.
  ExportOptions writing = options;
  // Set on a copy because the caller's options are const; whatever the caller put in this field is
  // overwritten.
  writing.leave_unfinished = anonymize.has_value();
  auto result = TRY(export_project_dataset(*project, writing, [&emitter](uint64_t done, uint64_t total) {
    emitter.emit_progress_throttled(done, total);
  }));
  if (anonymize) {
    TRY(anonymize_export(app, *project, rt, result.placed_files, *anonymize));
    // Reached only when masking succeeded. If it fails, the `TRY` above returns first and the
    // folder keeps its unfinished mark.
    TRY(finish_export_folder(options.out_dir));
  }
  return result;
}

}  // namespace tagloom::dataset_export
