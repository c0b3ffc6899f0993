#pragma once
// The run's weights converted by the worker's "export-formats" job into the formats a device needs.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::deploy {

struct FormatResult {
  std::string format;
  std::string path;
  bool ok = false;
  std::string note;
};
json format_result_json(const FormatResult& r);

struct ExportJob {
  std::vector<std::string> formats;
  std::string out;
  uint32_t size = 0;
  std::string weights;
};
// One compact line, members in the order the worker reads them.
std::string export_job_text(const ExportJob& job);

// What one export's two output readers collect.
struct ExportResults {
  std::mutex mu;
  std::vector<FormatResult> list;
};

// Turns one worker line into its "deploy-log" line and, for a "format" message, a result.
void on_export_message(lib::AppHandle& app, ExportResults& results, const std::string& line);

// The blocking part of `export_formats`, after the run checks. OpenVINO that cannot be installed
// refuses the export only when it is all that was asked for; otherwise the worker makes the rest
// and OpenVINO is the last result, failed, with the reason as its note.
Result<std::vector<FormatResult>> run_export_formats(lib::AppHandle& app, state::Project& project,
                                                     const runtime::Runtime& rt, int64_t run_id,
                                                     const std::vector<std::string>& formats, uint32_t size,
                                                     const std::string& out_dir);

}  // namespace tagloom::deploy
