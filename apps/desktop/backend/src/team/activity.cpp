/*
 * Writes and reads the project's `activity` table and works out the names shown beside its rows.
 * Rows hold member ids, not names, so a listing looks them up in a map of current names, and a
 * renamed member appears under the new name on old rows too. Id 0 stands for the host, whose name
 * the caller supplies. The functions that query the database take the project's lock themselves,
 * so they are called one after another and not from inside a locked block.
 */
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
  // Without a project the log row is skipped, but the event below still goes out.
  if (auto project = share::session_project(session))
    (void)log_activity(*project, member.id, std::nullopt, "label", std::nullopt, 0, text);
  sorted_json payload = {{"by", member.name}, {"what", std::string(text)}};
  share::broadcast_share_event(session, "labels", std::move(payload));
}

}  // namespace tagloom::team

#include "i18n/translate.hpp"
#include "lib/project_settings.hpp"
#include "share/options.hpp"
#include "share/share.hpp"

namespace tagloom::team {

std::string host_display_name(share::Share* share, state::Project& project) {
  if (share) {
    if (auto session = share::find_share_session(*share, project)) return share::session_host_member(*session).name;
  }
  return share::shown_host_name(share::load_share_options(project).hostName);
}

Result<std::map<int64_t, std::string>> load_member_names(state::Project& project, std::string_view host_name) {
  std::map<int64_t, std::string> names;
  {
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT id, name FROM members"));
    while (TRY(st.step())) names[st.col<int64_t>(0)] = st.col<std::string>(1);
  }
  // Set after the query, so the host's name wins over a row that might carry id 0.
  names[0] = std::string(host_name);
  return names;
}

Result<std::vector<ActivityEntry>> list_activity(state::Project& project, std::string_view host_name, uint64_t limit,
                                                 std::optional<int64_t> member_id, bool with_saves) {
  // Comes before the lock below because load_member_names takes the same lock for itself.
  auto names = TRY(load_member_names(project, host_name));
  // Capped before the cast: a huge limit turned negative would mean "no limit" to SQLite.
  int64_t rows = static_cast<int64_t>(limit < kActivityListCap ? limit : kActivityListCap);
  std::vector<ActivityEntry> out;
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare(
      "SELECT id, created_at, member_id, image_id, action, objects, detail FROM activity "
      "WHERE (?1 IS NULL OR member_id = ?1) AND (?2 = 1 OR action <> 'save') ORDER BY id DESC LIMIT ?3"));
  // A NULL in ?1 switches the member filter off. Both filters apply before LIMIT, so left-out
  // "save" rows do not use up the limit.
  TRY(st.bind_all(member_id, with_saves ? int64_t{1} : int64_t{0}, rows));
  while (TRY(st.step())) {
    ActivityEntry e;
    e.id = st.col<int64_t>(0);
    e.time = st.col<int64_t>(1);
    int64_t mid = st.col<int64_t>(2);
    auto it = names.find(mid);
    // delete_member leaves the log rows in place, so an id without a name is expected here and is
    // shown by its number.
    e.member = it != names.end() ? it->second : i18n::tr("已删除成员 #{mid}", {{"mid", std::to_string(mid)}});
    e.image_id = st.col<std::optional<int64_t>>(3);
    e.action = st.col<std::string>(4);
    e.objects = st.col<int64_t>(5);
    e.detail = st.col<std::string>(6);
    out.push_back(std::move(e));
  }
  return out;
}

json activity_entry_json(const ActivityEntry& e) {
  return json{{"id", e.id},
              {"time", e.time},
              {"member", e.member},
              {"imageId", e.image_id ? json(*e.image_id) : json(nullptr)},
              {"action", e.action},
              {"objects", e.objects},
              {"detail", e.detail}};
}

}  // namespace tagloom::team
