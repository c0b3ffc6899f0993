#pragma once
// Member sign-in, session tokens and the way every member route finds its caller.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "share/session.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "team/members.hpp"

namespace tagloom::share {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header (any letter case), if any.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);
// "Bearer " then the token with white space trimmed; none for anything else.
std::optional<std::string> bearer_token(const HeaderList& headers);

// One query key, decoded; `repeated` is set when it occurs more than once.
struct QueryValue {
  std::optional<std::string> value;
  bool repeated = false;
};
QueryValue query_param(std::string_view target, std::string_view key);

// The table's key of a token: its SHA-256 in hex.
std::string token_key(std::string_view token);
// The member whose token this is, loaded afresh; a token of a member gone or disabled is removed.
// Blocking. Any stored role other than "reviewer" or "annotator" is read as "annotator".
std::optional<team::Member> resolve_session(ShareSession& session, std::string_view token);
// The same from what the session keeps of the member when it has it (name, role and the counts
// as last read; team changes drop it), else loaded as above. For routes that need only who asks.
std::optional<team::Member> resolve_session_kept(ShareSession& session, std::string_view token);
// resolve_session_kept without any database work: none when the token is unknown or its member is
// not kept (the caller then takes resolve_session_kept, which loads it or says why not).
std::optional<team::Member> kept_session_member(ShareSession& session, std::string_view token);
// The same for a token's table key (token_key), for callers that keep the key of a token they see
// again and again.
std::optional<team::Member> kept_key_member(ShareSession& session, const std::string& key);
// Whether the token is still in the table (no database work).
bool token_alive(ShareSession& session, std::string_view key);

struct Login {
  std::string token;
  team::Member member;
};
// What a sign-in's check tells its route besides the result.
struct SignInNotes {
  // Whether the password was hashed: a try refused before that is answered after the budget's
  // refusal wait instead.
  bool hashed = false;
  // Whether what the host is shown of held names changed.
  bool held_changed = false;
};
// Blocking: the password check against the session's sign-in budget, the token and the "login"
// activity row. `address` is the sender's budget key (sign_in_address_key; empty when unknown).
// Every refusal of a name or password has the same text; a try the budget refuses whatever its
// password is refused before its hash. Failures are recorded afterwards on the blocking pool,
// off the reply's path, each under the address it came from.
Result<Login> check_login(ShareSession& session, std::string_view name, std::string_view password,
                          std::string_view address = {}, SignInNotes* notes = nullptr);
// {member, project {name, task}, hostName, options {allowAi, watermark, membersEditLabels}}.
json whoami_json(ShareSession& session, const team::Member& member);

// A member's role with every unknown one read as "annotator" ("admin" never comes from the table).
std::string effective_role(std::string_view stored);

}  // namespace tagloom::share
