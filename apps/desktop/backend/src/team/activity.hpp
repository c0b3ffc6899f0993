#pragma once
// The activity log of a project.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::team {

// One row in `activity`, stamped now; takes the project's lock for the one statement.
Status log_activity(state::Project& project, int64_t member_id, std::optional<int64_t> image_id,
                    std::string_view action, std::optional<int64_t> target, int64_t objects,
                    std::string_view detail);

}  // namespace tagloom::team

namespace tagloom::share {
struct ShareSession;
struct Share;
}  // namespace tagloom::share

namespace tagloom::team {
struct Member;
// Logs a label change as `member` (action "label") and tells every member; failures are dropped.
void announce_label_change(share::ShareSession& session, const Member& member, std::string_view text);
}  // namespace tagloom::team

namespace tagloom::team {

// The name the host goes by: the running session's host name, else the stored share options'
// "hostName" ("管理员" when none can be read). `share` may be null.
std::string host_display_name(share::Share* share, state::Project& project);
// Member id → current name, disabled members included, with 0 → `host_name`.
Result<std::map<int64_t, std::string>> load_member_names(state::Project& project, std::string_view host_name);

struct ActivityEntry {
  int64_t id = 0;
  int64_t time = 0;
  std::string member;
  std::optional<int64_t> image_id;
  std::string action;
  int64_t objects = 0;
  std::string detail;
};

constexpr uint64_t kActivityListCap = 2000;

// Newest first, at most min(limit, 2000) rows; `member_id` none lists everyone.
Result<std::vector<ActivityEntry>> list_activity(state::Project& project, std::string_view host_name, uint64_t limit,
                                                 std::optional<int64_t> member_id, bool with_saves);
json activity_entry_json(const ActivityEntry& e);

}  // namespace tagloom::team
