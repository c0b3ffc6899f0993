#pragma once
// The project's keypoint template: point names in annotation order and the skeleton's lines.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/project.hpp"
#include "support/db.hpp"
#include "support/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_strict.hpp"

namespace tagloom::annotations {

inline constexpr size_t kMaxKeypoints = 100;

struct Template {
  std::string name;
  std::vector<std::string> points;
  std::vector<std::array<uint64_t, 2>> skeleton;
  bool operator==(const Template&) const = default;
};

// The COCO person layout with Chinese point names.
Template builtin_template();
json template_to_json(const Template& t);
sorted_json template_value(const Template& t);
std::expected<Template, std::string> decode_template(const json& v);

// The stored template; a project without one first receives the built-in template.
Result<Template> load_keypoint_template(state::Project& project);
// The same with the project's lock already held.
Result<Template> load_keypoint_template_locked(support::Db& db);
// The stored template without storing anything; none when the project has no template yet.
Result<std::optional<Template>> read_stored_keypoint_template(support::Db& db);
// Checks and stores `t` as the only template, in one transaction. Blank point names are dropped and
// the skeleton follows the points it named; a line to a dropped point is refused.
Status replace_keypoint_template(state::Project& project, Template t);

}  // namespace tagloom::annotations

namespace tagloom::support {
template <>
struct ArgDecode<annotations::Template> {
  static std::expected<annotations::Template, std::string> decode(const json& v) {
    return annotations::decode_template(v);
  }
};
}  // namespace tagloom::support
