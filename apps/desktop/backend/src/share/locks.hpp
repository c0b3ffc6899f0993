#pragma once
// Image locks: 90 seconds on the session's monotonic clock, one per member.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "share/session.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "team/members.hpp"

namespace tagloom::share {

inline constexpr std::chrono::seconds kImageLockLife{90};

// Live below 90 s of age; a taken-at after now counts as age 0.
bool lock_is_live(const ImageLock& lock, std::chrono::steady_clock::time_point now);

// Takes `image_id` for `member`, freeing its other locks; the holder's name when another
// member's live lock wins. Events and presence follow after the table is released.
std::optional<std::string> acquire_image_lock(ShareSession& session, const team::Member& member, int64_t image_id);
// Frees every lock of the member with a "lock" {holder null} event each.
void release_member_locks(ShareSession& session, int64_t member_id);
// Renews every lock of the member; no event.
void touch_member_locks(ShareSession& session, int64_t member_id);
// Records the member's open image (when it has an entry), renews its locks and, when the image
// changed, broadcasts presence.
void set_presence_image(ShareSession& session, int64_t member_id, std::optional<int64_t> image_id);

struct ImageAssignmentInfo {
  std::optional<std::string> assignee;
  std::optional<std::string> labeledBy;
  std::optional<std::string> reviewedBy;
  std::string rejectReason;
};

// Fails with "图片不存在" for an image without a row.
Result<ImageAssignmentInfo> read_image_assignment(state::Project& project, int64_t image_id,
                                                  std::string_view host_name);
// {assignee, labeledBy, reviewedBy, rejectReason}, the record's order.
json encode_assignment_json(const ImageAssignmentInfo& info);

}  // namespace tagloom::share
