#pragma once
// What the project store asks of a running collaboration session. Until the collaboration server
// exists no session can be found (find_share_session gives null), so these are never reached.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "share/share.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "team/members.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::share {

// The project the session serves.
std::shared_ptr<state::Project> session_project(ShareSession& session);
// The desktop user as a member, built from the session's host name under the session's lock.
team::Member session_host_member(ShareSession& session);
// Fails with "「{name}」正在标这张图，等他标完再改" while another member's lock is fresh.
Status check_image_lock(ShareSession& session, int64_t member_id, int64_t image_id);
// Sends {"name":"share-event","payload":…} to every member and "share-event" to the window.
void broadcast_share_event(ShareSession& session, std::string_view kind, sorted_json payload);
// Ends the member's sign-ins, frees its image locks and removes its presence.
void kick_member(ShareSession& session, int64_t member_id);
// Sends a fresh "share-status" to the window.
void emit_share_status(ShareSession& session);
// A status change by a member, with the collaboration server's review rules.
Status apply_status_change(ShareSession& session, const team::Member& member, int64_t image_id,
                           std::string_view status);

}  // namespace tagloom::share
