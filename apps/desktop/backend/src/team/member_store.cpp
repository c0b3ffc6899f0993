/*
 * Keeps the `members` table, computes each member's image counts by query whenever a member is
 * loaded, and checks passwords. The public functions that query take the project's lock for
 * themselves, load_member included, so writers call it outside their own locked block. A password
 * is stored as a hash beside its own random salt. A sign-in goes from find_sign_in_row to
 * password_matches, so its hash is computed after the lock is released. Updates and deletions
 * notify an active session only once the lock is free.
 */
#include "team/member_store.hpp"

#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "support/random.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "team/passwords.hpp"

namespace tagloom::team {

namespace {

constexpr const char* kMemberSelect =
    "SELECT m.id, m.name, m.role, m.disabled, m.created_at, "
    "(SELECT COUNT(*) FROM images i WHERE i.assignee = m.id), "
    "(SELECT COUNT(*) FROM images i WHERE i.assignee = m.id AND i.status IN ('labeled', 'reviewed') "
    "AND i.reject_reason = ''), "
    "(SELECT COUNT(*) FROM images i WHERE i.assignee = m.id AND i.reject_reason <> '') "
    "FROM members m";

Member read_member(const support::Stmt& st) {
  Member m;
  m.id = st.col<int64_t>(0);
  m.name = st.col<std::string>(1);
  m.role = st.col<std::string>(2);
  m.disabled = st.col<int64_t>(3) != 0;
  m.created_at = st.col<int64_t>(4);
  m.assigned = st.col<int64_t>(5);
  m.done = st.col<int64_t>(6);
  m.rejected = st.col<int64_t>(7);
  return m;
}

// As for class names: a member name is shown in lists, logs and exported tables, one per line.
Status check_no_controls(std::string_view name) {
  if (annotations::has_name_control(name))
    return fail(AppError::message(i18n::translate("名字不能包含换行等控制字符")));
  return {};
}

AppError name_taken(std::string_view name) { return AppError::message(i18n::tr("已经有叫「{name}」的成员了", {{"name", name}})); }

Status check_password_rule(std::string_view password) {
  // Counted in code points: three Chinese characters are too short although they take nine bytes.
  if (char_count(password) < 4) return fail(AppError::message(i18n::translate("密码至少 4 位")));
  return {};
}

// One above every id the project has ever used for a person, so a new member never takes over a
// deleted one's log rows, verdicts or images.
Result<int64_t> next_member_id(support::Db& db) {
  // MAX over an empty table is NULL, which the outer MAX ignores, so the result is none only when
  // no id is found anywhere. If the members reach 3 but an old log row names 7, the new id is 8.
  auto highest = TRY(db.query_value<std::optional<int64_t>>(
      "SELECT MAX(v) FROM ("
      "SELECT MAX(id) AS v FROM members UNION ALL "
      "SELECT MAX(member_id) FROM activity UNION ALL SELECT MAX(target) FROM activity UNION ALL "
      "SELECT MAX(assignee) FROM images UNION ALL SELECT MAX(labeled_by) FROM images UNION ALL "
      "SELECT MAX(reviewed_by) FROM images)"));
  int64_t top = highest.value_or(0);
  // A negative maximum is raised to 0 first, so the result is at least 1 and never the host's id
  // 0.
  return (top < 0 ? 0 : top) + 1;
}

// A salt no member has; the unknown-name path hashes with it so it costs what a real check does.
constexpr std::string_view kDummySalt = "5f0c2a9e7b3d41868e1f6a2c9d0b7e43";
constexpr std::string_view kDummyHash = "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

Result<std::vector<Member>> list_members(state::Project& project) {
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare(std::string(kMemberSelect) + " ORDER BY m.id"));
  std::vector<Member> out;
  while (TRY(st.step())) out.push_back(read_member(st));
  return out;
}

Result<Member> load_member(state::Project& project, int64_t id) {
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare(std::string(kMemberSelect) + " WHERE m.id = ?1"));
  TRY(st.bind_all(id));
  if (!TRY(st.step())) return fail(AppError::message(i18n::translate("成员不存在")));
  return read_member(st);
}

Status check_role(std::string_view role) {
  if (role == "reviewer" || role == "annotator") return {};
  return fail(AppError::message(i18n::tr("不支持的角色：{role}", {{"role", role}})));
}

Result<Member> add_member(state::Project& project, std::string_view name, std::string_view role,
                          std::string_view password) {
  std::string trimmed(trim_unicode(name));
  size_t n = char_count(trimmed);
  // Measured after trimming, so a name of white space alone is refused as empty.
  if (n == 0 || n > 20) return fail(AppError::message(i18n::translate("名字不能为空，最多 20 个字")));
  TRY(check_no_controls(trimmed));
  TRY(check_role(role));
  TRY(check_password_rule(password));
  std::string salt = TRY(random_hex(16));
  int64_t id = 0;
  {
    auto [lock, db] = project.lock();
    // The name check, the choice of id and the insert stay under one lock; otherwise another
    // holder could take the same name or id in between.
    auto taken = TRY(db.query_optional<int64_t>("SELECT id FROM members WHERE name = ?1", trimmed));
    if (taken) return fail(name_taken(trimmed));
    id = TRY(next_member_id(db));
    std::string hash = hash_password(salt, password);
    TRY(db.execute("INSERT INTO members (id, name, role, pass_hash, salt, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, trimmed, role, hash, salt, static_cast<int64_t>(unix_now_secs())));
  }
  // Read back through the common query, so the counts are filled in the same way as for other
  // members.
  return load_member(project, id);
}

Result<Member> update_member(state::Project& project, int64_t id, const MemberPatch& patch, SessionLink& session) {
  // An unknown id has to fail here, because the UPDATEs below would simply match no row and report
  // success.
  TRY(load_member(project, id));
  // The lambda gathers every early return into `written` and releases the lock on its way out, so
  // the session can be told of a half-applied patch before the error is passed on.
  auto written = [&]() -> Status {
    auto [lock, db] = project.lock();
    if (patch.name) {
      std::string trimmed(trim_unicode(*patch.name));
      // A name that trims to nothing is treated as absent: the old name stays and the remaining
      // keys are still applied.
      if (!trimmed.empty()) {
        TRY(check_no_controls(trimmed));
        // The member's own row is left out, so sending the unchanged name is not a clash.
        auto other = TRY(db.query_optional<int64_t>("SELECT id FROM members WHERE name = ?1 AND id <> ?2", trimmed, id));
        if (other) return fail(name_taken(trimmed));
        TRY(db.execute("UPDATE members SET name = ?1 WHERE id = ?2", trimmed, id));
      }
    }
    if (patch.role) {
      TRY(check_role(*patch.role));
      TRY(db.execute("UPDATE members SET role = ?1 WHERE id = ?2", *patch.role, id));
    }
    if (patch.password && !patch.password->empty()) {
      TRY(check_password_rule(*patch.password));
      std::string salt = TRY(random_hex(16));
      std::string hash = hash_password(salt, *patch.password);
      // Hash and salt change in one statement, because a hash beside the wrong salt would match no
      // password.
      TRY(db.execute("UPDATE members SET pass_hash = ?1, salt = ?2 WHERE id = ?3", hash, salt, id));
    }
    if (patch.disabled) TRY(db.execute("UPDATE members SET disabled = ?1 WHERE id = ?2", *patch.disabled, id));
    return {};
  }();
  // Even a patch refused half-way may have changed a field.
  if (session.active()) session.member_changed(id);
  TRY(written);
  Member m = TRY(load_member(project, id));
  if (session.active()) {
    // Only disabling the member or setting a new password leads to a kick; a new name or role, an
    // empty password or disabled = false does not.
    bool signs_out = (patch.disabled && *patch.disabled) || (patch.password && !patch.password->empty());
    if (signs_out) session.kick_member(id);
    session.emit_share_status();
  }
  return m;
}

Status delete_member(state::Project& project, int64_t id, SessionLink& session) {
  {
    auto [lock, db] = project.lock();
    // Images are released before the row goes, or they would keep an assignee that load_member
    // cannot find. Log rows and the labeled_by and reviewed_by marks keep the id, which is why
    // next_member_id looks there too.
    TRY(db.execute("UPDATE images SET assignee = NULL WHERE assignee = ?1", id));
    TRY(db.execute("DELETE FROM members WHERE id = ?1", id));
  }
  if (session.active()) {
    session.kick_member(id);
    session.broadcast_share_event("assign", sorted_json::object());
  }
  return {};
}

Result<std::optional<SignInRow>> find_sign_in_row(state::Project& project, std::string_view name) {
  std::string trimmed(trim_unicode(name));
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare("SELECT id, pass_hash, salt FROM members WHERE name = ?1"));
  TRY(st.bind_all(trimmed));
  // An unknown name is a success holding none, not an error, so the caller still goes on to
  // password_matches and spends the time of a hash.
  if (!TRY(st.step())) return std::optional<SignInRow>();
  return std::optional<SignInRow>(SignInRow{st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2)});
}

bool password_matches(const std::optional<SignInRow>& row, std::string_view password) {
  if (row) return equal_constant_time(hash_password(row->salt, password), row->pass_hash);
  // Kept observable so the work is never optimised away.
  volatile bool sink = equal_constant_time(hash_password(kDummySalt, password), kDummyHash);
  (void)sink;
  // Without a row the answer is false whatever the comparison above gave; it was run only for its
  // cost.
  return false;
}

Result<PasswordCheck> verify_member_password(state::Project& project, std::string_view name,
                                             std::string_view password) {
  auto row = TRY(find_sign_in_row(project, name));
  PasswordCheck out;
  // Set for a known name even when the password is wrong, so `id` alone proves nothing: callers
  // must look at `match`.
  if (row) out.id = row->id;
  out.match = password_matches(row, password);
  return out;
}

Result<Member> check_member_password(state::Project& project, std::string_view name, std::string_view password) {
  auto check = TRY(verify_member_password(project, name, password));
  if (!check.match) return fail(AppError::message(i18n::translate("名字或密码不对")));
  // password_matches returns true only when there is a row, so `check.id` holds a value here.
  return load_member(project, *check.id);
}

}  // namespace tagloom::team
