#pragma once
#include "dataset_export/writer.hpp"

namespace tagloom::dataset_export {
// The project's keypoint template as the writer needs it; takes the project's lock itself.
Result<PointTemplate> load_point_template(state::Project& project);
}  // namespace tagloom::dataset_export
