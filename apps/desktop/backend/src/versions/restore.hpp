#pragma once
// Putting a version's annotations, splits and statuses back on the images that are still the
// same pictures, after saving the current data as an automatic backup version.
#include <cstdint>
#include <optional>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::versions {

struct RestoreResult {
  int64_t images = 0;   // restored
  int64_t missing = 0;  // image gone or its content hash changed
  std::optional<int64_t> backup;
};
json restore_result_json(const RestoreResult& r);

Result<RestoreResult> restore_version(state::Project& project, int64_t id);

}  // namespace tagloom::versions
