#pragma once
// What the project store, the team area and the commands ask of a running collaboration session.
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
// The live options' host name, copied under the options lock.
std::string session_host_name(ShareSession& session);
// The desktop user as a member, built from the session's host name under the session's lock.
team::Member session_host_member(ShareSession& session);
// Fails with "「{name}」正在标这张图，等他标完再改" while another member's lock is fresh.
Status check_image_lock(ShareSession& session, int64_t member_id, int64_t image_id);
// Sends {"name":"share-event","payload":…} to every member and "share-event" to the window.
void broadcast_share_event(ShareSession& session, std::string_view kind, sorted_json payload);
// Ends the member's sign-ins, frees its image locks (no "lock" events) and removes its presence;
// then "kick" and "presence", and the member's kick signal is raised.
void kick_member(ShareSession& session, int64_t member_id);
// The member's name, role or state changed: the next request of its tokens reads it afresh.
void forget_member(ShareSession& session, int64_t member_id);
// Sends a fresh "share-status" to the window while the session is still the installed one.
void emit_share_status(ShareSession& session);
// A status change by a member: "admin" and "reviewer" pass on "reviewed", every other role
// hands the image in; other statuses are set and logged. Then a "status" event.
Status apply_status_change(ShareSession& session, const team::Member& member, int64_t image_id,
                           std::string_view status);

}  // namespace tagloom::share
