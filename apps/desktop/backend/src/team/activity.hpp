#pragma once
// The activity log of a project.
#include <cstdint>
#include <optional>
#include <string_view>

#include "state/project.hpp"
#include "support/error.hpp"

namespace tagloom::team {

// One row in `activity`, stamped now; takes the project's lock for the one statement.
Status log_activity(state::Project& project, int64_t member_id, std::optional<int64_t> image_id,
                    std::string_view action, std::optional<int64_t> target, int64_t objects,
                    std::string_view detail);

}  // namespace tagloom::team

namespace tagloom::share {
struct ShareSession;
}

namespace tagloom::team {
struct Member;
// Logs a label change as `member` (action "label") and tells every member; failures are dropped.
void announce_label_change(share::ShareSession& session, const Member& member, std::string_view text);
}  // namespace tagloom::team
