#pragma once
// The project's members: the `members` table, its counts over `images`, and the sign-in check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "team/members.hpp"
#include "team/session_link.hpp"

namespace tagloom::team {

// Every member by ascending id, with its assigned, done and rejected counts.
Result<std::vector<Member>> list_members(state::Project& project);
// One member; "成员不存在" when no row has the id.
Result<Member> load_member(state::Project& project, int64_t id);
// "reviewer" and "annotator" only; anything else fails with "不支持的角色：{role}".
Status check_role(std::string_view role);

Result<Member> add_member(state::Project& project, std::string_view name, std::string_view role,
                          std::string_view password);
// Applies the patch's keys in the order name, role, password, disabled, each on its own: a
// failure keeps the keys already applied.
Result<Member> update_member(state::Project& project, int64_t id, const MemberPatch& patch, SessionLink& session);
// Unassigns the member's images and removes its row; an unknown id changes nothing.
Status delete_member(state::Project& project, int64_t id, SessionLink& session);

// The row `name` (trimmed) names, if any, and whether `password` matches it. An unknown name costs
// a full hash too, so the time does not tell names apart.
struct PasswordCheck {
  std::optional<int64_t> id;
  bool match = false;
};
Result<PasswordCheck> verify_member_password(state::Project& project, std::string_view name,
                                             std::string_view password);
// The same in two steps, so a sign-in budget can refuse a try before its hash: the row `name`
// (trimmed) names, read without hashing (none for an unknown name), and whether `password`
// matches it, which costs a full hash for an unknown name too.
struct SignInRow {
  int64_t id = 0;
  std::string pass_hash, salt;
};
Result<std::optional<SignInRow>> find_sign_in_row(state::Project& project, std::string_view name);
bool password_matches(const std::optional<SignInRow>& row, std::string_view password);
// The member when `name` (trimmed) and `password` (as typed) match, disabled or not; otherwise
// "名字或密码不对". An unknown name costs a full hash too, so the time does not tell names apart.
Result<Member> check_member_password(state::Project& project, std::string_view name, std::string_view password);

}  // namespace tagloom::team
