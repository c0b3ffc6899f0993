#pragma once
// Frames of video files as images of the open project: one ffmpeg run per video, each video's
// frames in a folder of their own under "images", all of them imported as one batch.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "video/frame_folder.hpp"

namespace tagloom::video {

// mp4, mov, mkv, avi, webm, flv, wmv, m4v or ts, in any letter case.
bool is_video_file(const fs::path& path);
// The video files among and under the given paths, in path order without repeats.
std::vector<fs::path> collect_video_files(const std::vector<fs::path>& paths);

Result<ExtractResult> extract_video_frames(lib::AppHandle& app, const std::shared_ptr<state::Project>& project,
                                           const runtime::Runtime& rt, const std::vector<fs::path>& paths,
                                           double every, uint64_t max_frames);

}  // namespace tagloom::video
