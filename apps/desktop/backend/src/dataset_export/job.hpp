#pragma once
// One export of the open project: select and write, then mask the written copies when asked.
#include <memory>
#include <optional>

#include "dataset_export/records.hpp"
#include "evaltools/anonymize.hpp"
#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace tagloom::dataset_export {

// Masking always works on copies: with `anonymize` set the caller must have set copy_files.
Result<ExportResult> run_export_job(lib::AppHandle& app, const std::shared_ptr<state::Project>& project,
                                    const std::shared_ptr<runtime::Runtime>& rt, const ExportOptions& options,
                                    const std::optional<evaltools::Anonymize>& anonymize);

// Masks the placed files in place; "export-progress" for its own pass, "export-log" per line.
// `regions` as for anonymize_images: none takes the project's current annotations.
Status anonymize_export(lib::AppHandle& app, state::Project& project, const std::shared_ptr<runtime::Runtime>& rt,
                        const std::vector<PlacedFile>& placed, const evaltools::Anonymize& anonymize,
                        const evaltools::ImageRegions* regions = nullptr);

}  // namespace tagloom::dataset_export
