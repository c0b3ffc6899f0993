#pragma once
// Passing an image or sending it back with a reason.
#include <cstdint>
#include <string>
#include <string_view>

#include "annotations/store.hpp"
#include "share/session.hpp"
#include "support/error.hpp"
#include "team/members.hpp"

namespace tagloom::share {

// The number of annotation rows of an image (shared with the save and hand-in).
using annotations::count_image_annotations;

// Writes the verdict and its activity row; "reviewed" or "todo". No event.
Result<std::string> apply_review(state::Project& project, int64_t reviewer_id, int64_t image_id, bool pass,
                                 std::string_view reason);
// Only the roles "admin" and "reviewer" may review; then apply_review and a "status" event.
Result<std::string> review_as_member(ShareSession& session, const team::Member& member, int64_t image_id, bool pass,
                                     std::string_view reason);
// "status" {imageId, by, memberId, status, action}.
void broadcast_status_event(ShareSession& session, const team::Member& member, int64_t image_id,
                            std::string_view status, std::string_view action);

}  // namespace tagloom::share
