/*
 * Turns member and statistics records into JSON in two forms with the same keys: the `_value`
 * functions build sorted_json, the `_json` ones json. A key added to one form therefore has to be
 * added to its twin as well. The file also builds the host's record and searches statistics rows,
 * and keeps no state of its own.
 */
#include "team/members.hpp"

namespace tagloom::team {

Member make_host_member(std::string_view host_name) {
  Member m;
  m.id = 0;
  m.name = std::string(host_name);
  // check_role refuses "admin", so add_member and update_member cannot give this role to a stored
  // member. The counts and the creation time stay 0.
  m.role = "admin";
  return m;
}

sorted_json member_value(const Member& m) {
  sorted_json j = sorted_json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["role"] = m.role;
  j["disabled"] = m.disabled;
  j["createdAt"] = m.created_at;
  j["assigned"] = m.assigned;
  j["done"] = m.done;
  j["rejected"] = m.rejected;
  return j;
}

sorted_json member_stats_value(const std::optional<MemberStats>& s) {
  // nullptr becomes a JSON null, so missing statistics differ from a record full of zeros.
  if (!s) return nullptr;
  sorted_json j = sorted_json::object();
  j["memberId"] = s->member_id;
  j["name"] = s->name;
  j["role"] = s->role;
  j["assigned"] = s->assigned;
  j["submitted"] = s->submitted;
  j["objects"] = s->objects;
  j["passed"] = s->passed;
  j["rejected"] = s->rejected;
  j["reviews"] = s->reviews;
  j["activeSecs"] = s->active_secs;
  return j;
}

json member_json(const Member& m) {
  return json{{"id", m.id},
              {"name", m.name},
              {"role", m.role},
              {"disabled", m.disabled},
              {"createdAt", m.created_at},
              {"assigned", m.assigned},
              {"done", m.done},
              {"rejected", m.rejected}};
}

json member_stats_json(const MemberStats& s) {
  return json{{"memberId", s.member_id}, {"name", s.name},         {"role", s.role},
              {"assigned", s.assigned},  {"submitted", s.submitted}, {"objects", s.objects},
              {"passed", s.passed},      {"rejected", s.rejected},   {"reviews", s.reviews},
              {"activeSecs", s.active_secs}};
}

std::optional<MemberStats> find_member_stats(int64_t member_id, const std::vector<MemberStats>& rows) {
  // A linear search that returns a copy, so the result stays valid after `rows` is gone.
  for (const auto& r : rows)
    if (r.member_id == member_id) return r;
  return std::nullopt;
}

}  // namespace tagloom::team
