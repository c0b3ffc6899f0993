/*
 * Shares a chosen set of images out among members and takes them back again. assign_images settles
 * members and scope first, then selects and updates the images in one transaction, and writes the
 * log row and notifies the session only after the commit, once the lock is released. log_activity
 * takes that lock itself, so it has to stay outside the block.
 */
#include "team/assign.hpp"

#include "i18n/translate.hpp"
#include "team/activity.hpp"
#include "team/member_store.hpp"

namespace tagloom::team {

namespace {

// The result is pasted into the query, so a scope is only matched against known words and its own
// text never reaches the SQL. Null marks an unknown scope.
const char* scope_condition(std::string_view scope) {
  if (scope == "unassigned") return "status = 'todo' AND assignee IS NULL";
  if (scope == "todo") return "status = 'todo'";
  if (scope == "unreviewed") return "status IN ('todo', 'labeled')";
  return nullptr;
}

}  // namespace

Result<std::vector<AssignCount>> assign_images(state::Project& project, const AssignOptions& options, SessionLink& session) {
  std::vector<Member> members;
  for (int64_t id : options.member_ids) {
    Member m = TRY(load_member(project, id));
    // A disabled member is passed over silently, while an unknown id has already failed the whole
    // call above.
    if (!m.disabled) members.push_back(std::move(m));
  }
  if (members.empty()) return fail(AppError::message(i18n::translate("请选择要分配的成员")));
  const char* condition = scope_condition(options.scope);
  if (!condition) return fail(AppError::message(i18n::translate("分配范围不对")));

  std::vector<AssignCount> counts;
  uint64_t total = 0;
  {
    auto [lock, db] = project.lock();
    // The images are chosen under the write lock, so another window's change cannot slip between.
    auto tx = TRY(support::Transaction::begin(db));
    std::vector<int64_t> eligible;
    auto st = TRY(db.prepare(std::string("SELECT id FROM images WHERE ") + condition + " ORDER BY id"));
    while (TRY(st.step())) eligible.push_back(st.col<int64_t>(0));
    if (eligible.empty()) return fail(AppError::message(i18n::translate("这个范围里没有可以分配的图")));

    const uint64_t t = eligible.size(), m = members.size();
    // With t = 10 and m = 3 the ceiling is 4: a perPerson of 3 gives n = 9 and leaves one image
    // out, while 4 or more keeps n at 10.
    uint64_t n = t;
    // perPerson × m < t exactly when perPerson < ⌈t / m⌉; compared so a huge count cannot overflow.
    if (options.per_person && *options.per_person > 0 && *options.per_person < (t + m - 1) / m)
      n = *options.per_person * m;

    auto update = TRY(db.prepare("UPDATE images SET assignee = ?1 WHERE id = ?2"));
    for (uint64_t k = 0; k < m; ++k) {
      // Each run ends where the next begins, and the rounding spreads the remainder, so sizes
      // differ by at most one: n = 10, m = 3 gives 0–3, 3–6 and 6–10. With fewer images than
      // members some runs are empty: n = 2, m = 3 gives 0–0, 0–1 and 1–2.
      uint64_t begin = k * n / m, end = (k + 1) * n / m;
      for (uint64_t i = begin; i < end; ++i) {
        // SQLite refuses new bindings on a statement that has run until it is reset.
        update.reset();
        TRY(update.bind_all(members[k].id, eligible[i]));
        TRY(update.run());
      }
      counts.push_back({members[k].id, members[k].name, end - begin});
    }
    TRY(tx.commit());
    total = n;
  }
  // The assignment stands even when its log row cannot be written; the failure is still reported.
  TRY(log_activity(project, 0, std::nullopt, "assign", std::nullopt, static_cast<int64_t>(total),
                   i18n::tr("分配 {total} 张", {{"total", std::to_string(total)}})));
  if (session.active()) session.broadcast_share_event("assign", sorted_json::object());
  return counts;
}

Result<int64_t> unassign_images(state::Project& project, int64_t member_id, bool only_unfinished, SessionLink& session) {
  int64_t changed = 0;
  {
    auto [lock, db] = project.lock();
    // A non-empty reject_reason counts as unfinished whatever the status, since the image has to
    // be worked on again.
    if (only_unfinished)
      changed = TRY(db.execute(
          "UPDATE images SET assignee = NULL WHERE assignee = ?1 AND (status = 'todo' OR reject_reason <> '')", member_id));
    else
      changed = TRY(db.execute("UPDATE images SET assignee = NULL WHERE assignee = ?1", member_id));
  }
  if (session.active()) session.broadcast_share_event("assign", sorted_json::object());
  return changed;
}

json assign_counts_json(const std::vector<AssignCount>& counts) {
  json out = json::array();
  for (const auto& c : counts) out.push_back(json{{"memberId", c.member_id}, {"name", c.name}, {"count", c.count}});
  return out;
}

}  // namespace tagloom::team
