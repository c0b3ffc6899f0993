#include "share/session_api.hpp"

#include "state/project.hpp"
#include "share/events.hpp"
#include "share/session.hpp"

namespace tagloom::share {

// The collaboration server fills these in; no session exists before it.
std::shared_ptr<state::Project> session_project(ShareSession& s) { return s.project; }
std::string session_host_name(ShareSession& s) { std::lock_guard l(s.options_mu); return s.options.hostName; }
team::Member session_host_member(ShareSession&) { return team::make_host_member(""); }
Status check_image_lock(ShareSession&, int64_t, int64_t) { return {}; }
void broadcast_share_event(ShareSession& s, std::string_view kind, sorted_json payload) {
  s.events.send(share_event_text(kind, payload));
  s.wake.notify();
}
void kick_member(ShareSession& s, int64_t id) {
  {
    std::lock_guard l(s.tokens_mu);
    for (auto it = s.tokens.begin(); it != s.tokens.end();) it = it->second == id ? s.tokens.erase(it) : std::next(it);
  }
  {
    std::lock_guard l(s.kicks_mu);
    s.kicks[id]++;
  }
  s.wake.notify();
}
void emit_share_status(ShareSession&) {}
Status apply_status_change(ShareSession&, const team::Member&, int64_t, std::string_view) {
  return fail(AppError::framework("collaboration server not available"));
}

}  // namespace tagloom::share
