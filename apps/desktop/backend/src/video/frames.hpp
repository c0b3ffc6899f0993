#pragma once
// The images of one folder, in path order, are the frames of a video. What tracking and keyframe
// interpolation share: the sequence, the box record they move, and its clamp into a frame.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annotations/annotation.hpp"
#include "state/project.hpp"
#include "support/error.hpp"

namespace tagloom::video {

struct FrameSequence {
  std::vector<std::pair<int64_t, std::string>> frames;  // image id, stored path
  size_t position = 0;                                  // of the requested image
};

// The frames of the folder that holds `image_id`: same folder byte for byte, sorted by path
// bytes, then by id. Reads the whole images table once, under the project's lock.
Result<FrameSequence> list_folder_frames(state::Project& project, int64_t image_id);

// The stored path up to its last "/" or "\"; empty when it has neither.
std::string_view folder_of_path(std::string_view path);

struct TrackBox {
  std::optional<int64_t> label_id;
  std::string type;              // "bbox" or "keypoints"
  std::vector<double> keypoints;  // x, y, v triples; empty for "bbox"
  std::array<double, 4> box{};    // x, y, w, h in image pixels
  bool operator==(const TrackBox&) const = default;
};

// A "bbox" of four numbers or a well-formed "keypoints" annotation; anything else gives none.
std::optional<TrackBox> track_box_from_annotation(const annotations::Annotation& a);
// Score null, the given source.
annotations::Annotation track_box_to_annotation(const TrackBox& box, std::string_view source);

// The box cut to the image, at a tenth of a pixel; none when less than a pixel of it is left
// along either axis. Visible keypoints outside the image become unplaced (0, 0, 0).
std::optional<TrackBox> clamp_annotation_to_image(TrackBox box, uint32_t width, uint32_t height);

// Removes the boxes and keypoints that were not drawn by hand; every other annotation stays.
void drop_generated_boxes(std::vector<annotations::Annotation>& list);

// A frame holding a hand-drawn box or keypoints: tracking stops before it, interpolation starts at it.
bool is_keyframe(const std::vector<annotations::Annotation>& list);

}  // namespace tagloom::video
