#pragma once
// What extraction from files and stream capture share once ffmpeg has written frames: the reply
// record, the frame folders under the project's "images" folder, the import of their frames in
// rounds and the clean-up of what did not become an image.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::video {
namespace fs = std::filesystem;

struct ExtractResult {
  uint64_t videos = 0;
  uint64_t frames = 0;
  uint64_t added = 0;
  uint64_t duplicated = 0;
  std::vector<std::string> failed;
  std::optional<std::string> dir;
};
json extract_result_json(const ExtractResult& r);

// Every character that is not an ASCII letter, digit, "-" or "." becomes one "-"; empty gives
// `fallback`.
std::string label_text(std::string_view s, std::string_view fallback);
// The local time as "%Y%m%d_%H%M%S".
std::string local_time_stamp();
// Creates <parent>/<name>, or <name>_2, <name>_3, … when taken, never reusing one that exists.
// Returns the folder name made. `parent` is created with its parents first.
Result<std::string> create_exclusive_folder(const fs::path& parent, const std::string& name);

// (ids of new images ascending, folder text)
using OnFrames = std::function<void(const std::vector<int64_t>&, const std::string&)>;

// One folder's frames, imported in rounds into one batch.
struct FrameImportState {
  fs::path folder;
  std::string rel_folder;  // "images/<name>"
  std::string folder_text;
  std::shared_ptr<state::Project> project;
  std::optional<int64_t> batch;  // none: the import picks the next free one
  uint64_t handed = 0;
  uint64_t added = 0;
  uint64_t duplicated = 0;
  std::vector<std::string> failed;
  OnFrames on_frames;
  std::function<void(uint64_t, uint64_t)> progress;  // the import's own (done, total) reports
};

// The folder's JPEG files in name order.
std::vector<fs::path> list_frame_files(const fs::path& folder);
// Imports the frame files not handed over yet; while ffmpeg still writes (`final` unset) the
// newest one is held back. Failures go into `failed`.
void import_extracted_frames(FrameImportState& st, bool final);
// Deletes the folder's files that did not become rows and removes the folder when it is left
// empty (returns true then). A failed query leaves every file and fails with Database.
Result<bool> clean_up_frames(const FrameImportState& st);

// "stream-frames" {ids, dir}; a failure to send is ignored.
void emit_stream_frames(lib::AppHandle& app, const std::vector<int64_t>& ids, const std::string& dir);

}  // namespace tagloom::video
