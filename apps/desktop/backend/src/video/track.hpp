#pragma once
// Tracking: the boxes of one frame followed forward by the Python worker's "track" job and
// written into the frames that follow, up to the next hand-labelled frame.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/progress.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "video/frames.hpp"

namespace tagloom::video {

inline constexpr uint64_t kMaxTrackFrames = 500;

struct TrackResult {
  uint64_t frames = 0;   // following frames written
  uint64_t objects = 0;  // start boxes sent to the worker
  uint64_t lost = 0;
  bool hit_keyframe = false;
  std::optional<int64_t> last_id;
};
json track_result_json(const TrackResult& r);

using Box = std::array<double, 4>;  // x, y, w, h

// Each box as [x, y, w, h]; NaN and infinities become null.
json boxes_to_json(const std::vector<Box>& boxes);

// What the worker's messages of one run leave behind.
struct TrackCollector {
  TrackCollector(lib::AppHandle& app, lib::ProgressEmitter& progress, uint64_t total)
      : app(app), progress(progress), total(total) {}
  // One per "frame" message, up to the first line that could not be read: past it, which frame
  // a message belongs to is no longer known.
  std::vector<std::vector<std::optional<Box>>> results;
  uint64_t frame_messages = 0;  // every "frame" message, for progress
  bool aligned = true;
  uint64_t lost = 0;
  lib::AppHandle& app;
  lib::ProgressEmitter& progress;
  uint64_t total;
};

// One parsed line of the worker: "frame", "done" and "log" are taken; the rest is ignored.
void on_track_message(TrackCollector& c, const json& message);
// A line of the worker that did not parse: it may have been a "frame" message.
void on_track_unreadable(TrackCollector& c, std::string_view line);

// The frame's full path as text: stored absolute paths as they are, others inside the project folder.
void push_frame_path(json& list, const std::filesystem::path& project_folder, const std::string& stored_path);

// The start box moved to `to`: keypoints follow the box's centre and scale, axis by axis.
TrackBox move_with_box(const TrackBox& start, const Box& to);

Result<TrackResult> run_tracking(state::Project& project, const runtime::Runtime& rt, lib::AppHandle& app,
                                 int64_t image_id, uint64_t count);

}  // namespace tagloom::video
