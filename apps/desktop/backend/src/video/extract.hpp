#pragma once
// Frames of video files as images of the open project: one ffmpeg run per video, each video's
// frames in a folder of their own under "images", all of them imported as one batch.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "video/extractor.hpp"
#include "video/frame_folder.hpp"

namespace tagloom::video {

// mp4, mov, mkv, avi, webm, flv, wmv, m4v or ts, in any letter case.
bool is_video_file(const fs::path& path);
// The video files among and under the given paths, in path order without repeats.
std::vector<fs::path> collect_video_files(const std::vector<fs::path>& paths);

// Frame rate used when a video's own cannot be read: above what ordinary videos have.
inline constexpr double kUnknownRateCeiling = 60;
// The frame rate for one frame every `every` seconds, never above the video's own (`video_fps`,
// 0 when unknown).
double bounded_frame_rate(double every, double video_fps);
// What a user can do about a video that ffmpeg could not read, from ffmpeg's error text.
std::string unreadable_video_reason(std::string_view ffmpeg_text);

// A video that ffmpeg cannot read is listed in `failed` with a reason and the others go on; the run
// fails only when no video gives a frame. stop_extract ends the run without importing anything.
Result<ExtractResult> extract_video_frames(lib::AppHandle& app, const std::shared_ptr<state::Project>& project,
                                           const runtime::Runtime& rt, Extractor& extractor,
                                           const std::vector<fs::path>& paths, double every, uint64_t max_frames);

}  // namespace tagloom::video
