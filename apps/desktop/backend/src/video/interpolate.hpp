#pragma once
// Keyframe interpolation: the boxes of the nearest earlier hand-labelled frame and of the current
// frame, paired object by object, moved linearly through every frame between them.
#include <cstdint>
#include <utility>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "video/frames.hpp"

namespace tagloom::video {

struct InterpolateResult {
  int64_t from_id = 0;     // the earlier keyframe
  uint64_t frames = 0;     // frames between the two, all rewritten
  uint64_t objects = 0;    // matched pairs
  uint64_t unmatched = 0;  // the larger box count minus the pairs
};
json interpolate_result_json(const InterpolateResult& r);

// Pairs (index into a, index into b) in the order they were accepted: cheapest first, each box
// used once. Only boxes of the same class, type and point count pair, and only when they overlap
// or their centres lie within 0.35 of the image diagonal.
std::vector<std::pair<size_t, size_t>> pair_keyframe_boxes(const std::vector<TrackBox>& a,
                                                          const std::vector<TrackBox>& b, uint32_t width,
                                                          uint32_t height);

// The box of pair (a, b) at t in 0..1, clamping not yet applied.
TrackBox interpolate_box(const TrackBox& a, const TrackBox& b, double t);

// Fills the frames between the nearest earlier keyframe and `image_id` with "interp" boxes. Each
// frame is saved on its own; a failure keeps the frames saved before it.
Result<InterpolateResult> interpolate_keyframes(state::Project& project, int64_t image_id);

}  // namespace tagloom::video
