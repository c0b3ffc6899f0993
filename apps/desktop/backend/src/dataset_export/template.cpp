/*
 * Loads the project's keypoint template and converts it for the writer, moving the points over and
 * narrowing each skeleton pair to 32-bit indices.
 */
#include "dataset_export/template.hpp"

#include "annotations/keypoints.hpp"

namespace tagloom::dataset_export {

Result<PointTemplate> load_point_template(state::Project& project) {
  auto t = TRY(annotations::load_keypoint_template(project));
  PointTemplate out;
  out.points = std::move(t.points);
  for (auto& pair : t.skeleton) out.skeleton.push_back({static_cast<uint32_t>(pair[0]), static_cast<uint32_t>(pair[1])});
  return out;
}

}  // namespace tagloom::dataset_export
