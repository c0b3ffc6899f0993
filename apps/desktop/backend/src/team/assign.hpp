#pragma once
// Handing out images to members in contiguous runs, and taking them back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "team/session_link.hpp"

namespace tagloom::team {

struct AssignOptions {
  std::vector<int64_t> member_ids;  // in the order they receive their runs; a repeat is a second run
  std::string scope;                // "unassigned", "todo" or "unreviewed"
  std::optional<uint64_t> per_person;  // 0 or none: no limit
};

struct AssignCount {
  int64_t member_id = 0;
  std::string name;
  uint64_t count = 0;
};

// Cuts the first N eligible images (id order) into one run per enabled member, logs one "assign"
// row as the host and tells a running session.
Result<std::vector<AssignCount>> assign_images(state::Project& project, const AssignOptions& options, SessionLink& session);
// Unassigns the member's images (with `only_unfinished`, those still "todo" or rejected); the count.
Result<int64_t> unassign_images(state::Project& project, int64_t member_id, bool only_unfinished, SessionLink& session);

json assign_counts_json(const std::vector<AssignCount>& counts);

}  // namespace tagloom::team
