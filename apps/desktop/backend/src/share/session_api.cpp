#include "share/session_api.hpp"

#include "annotations/store.hpp"
#include "share/events.hpp"
#include "share/review.hpp"
#include "share/session.hpp"
#include "state/project.hpp"
#include "team/activity.hpp"

namespace tagloom::share {

std::shared_ptr<state::Project> session_project(ShareSession& session) { return session.project; }

std::string session_host_name(ShareSession& session) {
  std::lock_guard lock(session.options_mu);
  return shown_host_name(session.options.hostName);
}

team::Member session_host_member(ShareSession& session) { return team::make_host_member(session_host_name(session)); }

void forget_member(ShareSession& session, int64_t member_id) { session.forget_member(member_id); }

void kick_member(ShareSession& session, int64_t member_id) {
  // The generation moves before the tokens go: a socket that wakes for any reason and finds its token
  // ended then knows it was a kick, and owes its browser the "kick" that signs it out.
  {
    std::lock_guard lock(session.kicks_mu);
    ++session.kicks[member_id];
  }
  {
    std::lock_guard lock(session.tokens_mu);
    std::erase_if(session.tokens, [&](const auto& t) { return t.second == member_id; });
  }
  session.forget_member(member_id);
  {
    std::lock_guard lock(session.locks_mu);
    std::erase_if(session.locks, [&](const auto& l) { return l.second.memberId == member_id; });
  }
  {
    std::lock_guard lock(session.presence_mu);
    remove_presence(session.presence, member_id);
  }
  broadcast_share_event(session, "kick", sorted_json{{"memberId", member_id}});
  session.wake.notify();
  broadcast_presence(session);
}

Status apply_status_change(ShareSession& session, const team::Member& member, int64_t image_id,
                           std::string_view status) {
  auto project = session_project(session);
  if (!project) return fail(AppError::framework("the share has no project"));
  // Only the exact roles review; anything else, mistyped roles included, hands in.
  bool reviews = member.role == "admin" || member.role == "reviewer";
  std::string now_status;
  std::string action;
  if (status == "labeled" || (status == "reviewed" && !reviews)) {
    now_status = TRY(annotations::submit_image(*project, member.id, image_id));
    action = "submit";
  } else if (status == "reviewed") {
    now_status = TRY(apply_review(*project, member.id, image_id, true, ""));
    action = "pass";
  } else {
    TRY(annotations::change_image_status(*project, image_id, status));
    TRY(team::log_activity(*project, member.id, image_id, status, std::nullopt, 0, ""));
    now_status = std::string(status);
    action = std::string(status);
  }
  broadcast_status_event(session, member, image_id, now_status, action);
  return {};
}

}  // namespace tagloom::share
