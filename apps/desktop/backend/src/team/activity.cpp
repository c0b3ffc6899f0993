#include "team/activity.hpp"

#include "support/time.hpp"

namespace tagloom::team {

Status log_activity(state::Project& project, int64_t member_id, std::optional<int64_t> image_id,
                    std::string_view action, std::optional<int64_t> target, int64_t objects,
                    std::string_view detail) {
  auto [lock, db] = project.lock();
  TRY(db.execute(
      "INSERT INTO activity (member_id, image_id, action, target, objects, detail, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      member_id, image_id, action, target, objects, detail, static_cast<int64_t>(unix_now_secs())));
  return {};
}

}  // namespace tagloom::team

#include "share/session_api.hpp"

namespace tagloom::team {

void announce_label_change(share::ShareSession& session, const Member& member, std::string_view text) {
  if (auto project = share::session_project(session))
    (void)log_activity(*project, member.id, std::nullopt, "label", std::nullopt, 0, text);
  sorted_json payload = {{"by", member.name}, {"what", std::string(text)}};
  share::broadcast_share_event(session, "labels", std::move(payload));
}

}  // namespace tagloom::team
