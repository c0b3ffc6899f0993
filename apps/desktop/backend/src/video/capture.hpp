#pragma once
// Frames of a live network stream as images of the open project, imported while ffmpeg runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "video/extractor.hpp"
#include "video/ffmpeg.hpp"
#include "video/frame_folder.hpp"

namespace tagloom::video {

struct CaptureRequest {
  std::string url;
  double every = 1;
  uint64_t max_frames = 0;
  double max_minutes = 0;
  bool dedup = false;
};

// (stage, done, total, speed, detail)
using OnProgress = std::function<void(std::string_view, uint64_t, uint64_t, uint64_t, std::string_view)>;

// The host of the address as a folder-name part: after "://", before the first "/", after the
// last "@", before the first ":"; characters outside [A-Za-z0-9.-] become "-"; "stream" when empty.
std::string host_label(std::string_view url);

// What a user can do about a capture that got no frame, from ffmpeg's error text.
std::string capture_failure_reason(std::string_view ffmpeg_text);

Result<ExtractResult> capture_stream(const std::shared_ptr<state::Project>& project, const runtime::Runtime& rt,
                                     Extractor& extractor, const CaptureRequest& req, const OnProgress& on_progress,
                                     const OnFrames& on_frames, const DownloadProgress& download);

}  // namespace tagloom::video
