#include "share/session_api.hpp"

#include "state/project.hpp"

namespace tagloom::share {

// The collaboration server fills these in; no session exists before it.
std::shared_ptr<state::Project> session_project(ShareSession&) { return nullptr; }
team::Member session_host_member(ShareSession&) { return team::make_host_member(""); }
Status check_image_lock(ShareSession&, int64_t, int64_t) { return {}; }
void broadcast_share_event(ShareSession&, std::string_view, sorted_json) {}
void kick_member(ShareSession&, int64_t) {}
void emit_share_status(ShareSession&) {}
Status apply_status_change(ShareSession&, const team::Member&, int64_t, std::string_view) {
  return fail(AppError::framework("collaboration server not available"));
}

}  // namespace tagloom::share
