/*
 * Signs members in and finds the member behind a request's bearer token. check_login puts the hash
 * of a random token into session.tokens, pointing to the member's id; the resolvers look that hash
 * up and then load the member from the project or take the copy kept in session.members. Only the
 * hash is stored, so the token itself exists just in the Login handed back. tokens_mu and
 * members_mu are taken here one after the other, not nested, and neither is held during a database
 * call.
 */
#include "share/server/auth.hpp"

#include <algorithm>
#include <chrono>

#include "i18n/translate.hpp"
#include "share/server/pools.hpp"
#include "state/project.hpp"
#include "support/random.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"
#include "team/activity.hpp"
#include "team/member_store.hpp"
#include "webui/assets.hpp"

namespace tagloom::share {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// One control character or byte above 126 fails the whole value, so bearer_token treats such a
// header as absent.
bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Query text: "+" is a space, then percent escapes.
std::string decode_query_part(std::string_view s) {
  // The plus signs must go before the percent escapes are decoded, or an escaped plus would turn
  // into a space too: "a+b%2Bc" gives "a b+c".
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return webui::percent_decode(plus);
}

}  // namespace

// The result points into `headers`, so it is valid only while that list lives unchanged.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> bearer_token(const HeaderList& headers) {
  auto v = header_value(headers, "Authorization");
  if (!v || !visible_or_tab(*v)) return std::nullopt;
  // HTTP parsers drop the white space at the end of a value, so "Bearer " arrives as "Bearer":
  // the empty token, refused as a stale one.
  if (*v == "Bearer") return std::string();
  // The scheme is matched with its exact letter case, unlike the header's name: "bearer abc" gives
  // no token, while "Bearer   abc " gives "abc".
  if (!v->starts_with("Bearer ")) return std::nullopt;
  return std::string(trim_ascii(v->substr(7)));
}

QueryValue query_param(std::string_view target, std::string_view key) {
  QueryValue out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Takes one part between "&" signs per turn; the last match wins. For "/p?a=1&b&a=2" the key "a"
  // gives "2" with `repeated` set, and "b", having no "=", gives an empty value rather than none.
  while (true) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // Empty parts, as in "a=1&&b=2", are skipped; otherwise they would count as an occurrence of
    // an empty key.
    if (!part.empty() && decode_query_part(k) == key) {
      if (out.value) out.repeated = true;
      out.value = eq == std::string_view::npos ? std::string() : decode_query_part(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::string token_key(std::string_view token) { return sha256_hex(token); }

std::string effective_role(std::string_view stored) {
  if (stored == "reviewer") return "reviewer";
  return "annotator";
}

// `key` is the table key made by token_key; the raw token would not be found.
bool token_alive(ShareSession& session, std::string_view key) {
  std::lock_guard lock(session.tokens_mu);
  return session.tokens.find(std::string(key)) != session.tokens.end();
}

namespace {

std::optional<int64_t> token_member(ShareSession& session, const std::string& key) {
  std::lock_guard lock(session.tokens_mu);
  auto it = session.tokens.find(key);
  if (it == session.tokens.end()) return std::nullopt;
  return it->second;
}

// Reads the member from the database and refreshes the session's copy. Call it with no lock held,
// as it takes members_mu and tokens_mu itself.
std::optional<team::Member> load_token_member(ShareSession& session, const std::string& key, int64_t id) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(session.members_mu);
    // The generation is noted before the read. If it was 7 here and a team change makes it 8
    // meanwhile, the row still answers this request but is not kept for later ones.
    generation = session.members_generation;
  }
  auto member = team::load_member(*session.project, id);
  if (!member || member->disabled) {
    {
      // The token leaves the table before the wake below, so whoever wakes and asks token_alive
      // already gets false.
      std::lock_guard lock(session.tokens_mu);
      session.tokens.erase(key);
    }
    session.forget_member(id);
    // A socket opened with this token must end too.
    session.wake.notify();
    return std::nullopt;
  }
  // The role is narrowed before the copy is kept, so members answered from memory carry the same
  // role as freshly loaded ones.
  member->role = effective_role(member->role);
  {
    std::lock_guard lock(session.members_mu);
    // A team change since the read began may have made it stale.
    if (session.members_generation == generation) session.members[id] = *member;
  }
  return *member;
}

}  // namespace

std::optional<team::Member> resolve_session(ShareSession& session, std::string_view token) {
  std::string key = token_key(token);
  auto id = token_member(session, key);
  if (!id) return std::nullopt;
  return load_token_member(session, key, *id);
}

std::optional<team::Member> resolve_session_kept(ShareSession& session, std::string_view token) {
  std::string key = token_key(token);
  // The token table is asked every time, so a sign-out or a kick holds from the next request on.
  auto id = token_member(session, key);
  if (!id) return std::nullopt;
  {
    std::lock_guard lock(session.members_mu);
    auto it = session.members.find(*id);
    // A miss falls through to the database load, which keeps the member, so later requests can be
    // answered from here.
    if (it != session.members.end()) return it->second;
  }
  return load_token_member(session, key, *id);
}

std::optional<team::Member> kept_session_member(ShareSession& session, std::string_view token) {
  return kept_key_member(session, token_key(token));
}

std::optional<team::Member> kept_key_member(ShareSession& session, const std::string& key) {
  auto id = token_member(session, key);
  if (!id) return std::nullopt;
  std::lock_guard lock(session.members_mu);
  auto it = session.members.find(*id);
  if (it == session.members.end()) return std::nullopt;
  return it->second;
}

namespace {

// One "login_failed" row standing for `count` refused tries. Written on the blocking pool so that
// a refusal that records takes no longer than one that does not.
void record_failed_sign_ins(const std::shared_ptr<state::Project>& project, int64_t member_id, int64_t count,
                            std::string_view address) {
  boost::asio::post(blocking_pool(), [project, member_id, count, detail = std::string(address)] {
    (void)team::log_activity(*project, member_id, std::nullopt, "login_failed", std::nullopt, count, detail);
  });
}

// Writes rows only when the name belongs to a member, since an activity row needs a member id;
// tries on unknown names leave none. held_changed is only ever switched on, so a flag already set
// in `notes` survives.
void note_verdict(ShareSession& session, std::optional<int64_t> member, const SignInGuard::Verdict& verdict,
                  SignInNotes& notes) {
  for (const auto& [from, count] : verdict.records)
    if (member && count > 0) record_failed_sign_ins(session.project, *member, count, from);
  notes.held_changed = notes.held_changed || verdict.held_changed;
}

}  // namespace

Result<Login> check_login(ShareSession& session, std::string_view name, std::string_view password,
                          std::string_view address, SignInNotes* notes_out) {
  SignInNotes dropped;
  // A caller that passes no notes gets a local to write into, so the code below need not test for
  // null.
  SignInNotes& notes = notes_out ? *notes_out : dropped;
  auto row = TRY(team::find_sign_in_row(*session.project, name));
  std::optional<int64_t> id;
  // An unknown name goes on with an empty id and row. It meets the same budget, and a wrong
  // password and an unknown name end in the same text.
  if (row) {
    id = row->id;
    session.sign_ins.note_name(*id, trim_unicode(name));
  }
  // Whatever the password, a try the budget did not let in is told to wait, not that it was wrong.
  auto wait = [&] {
    auto left = session.sign_ins.wait_left(id, address, session.now());
    // Rounded up and at least 1: 1.2 seconds left reads as 2, and none left still reads as 1, so
    // nobody is told to wait 0 seconds.
    auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
    return fail(AppError::message(i18n::tr("尝试次数太多，请 {n} 秒后再试", {{"n", std::to_string(secs)}})));
  };
  auto ahead = session.sign_ins.precheck(id, address, session.now());
  if (!ahead.admitted) {
    note_verdict(session, id, ahead, notes);
    return wait();
  }
  notes.hashed = true;
  bool match = team::password_matches(row, password);
  // The budget is asked again with the outcome, since tries running side by side may have changed
  // it during the hash. Its refusal is tested before `match`, so even a right password can be told
  // to wait, and that reply does not say whether it was right.
  auto verdict = session.sign_ins.decide(id, address, match, session.now());
  note_verdict(session, id, verdict, notes);
  if (!verdict.admitted) return wait();
  if (!match) return fail(AppError::message(i18n::translate("名字或密码不对")));
  auto member = TRY(team::load_member(*session.project, *id));
  // Tested after the password, so only someone who knows it learns that the account is disabled.
  if (member.disabled) return fail(AppError::message(i18n::translate("这个账号已被停用，请联系管理员")));
  member.role = effective_role(member.role);
  std::string token = TRY(random_hex(24));
  std::string key = token_key(token);
  {
    std::lock_guard lock(session.tokens_mu);
    // Each sign-in adds its own key, so one member may hold several tokens and earlier ones stay
    // valid.
    session.tokens[key] = member.id;
  }
  if (auto logged = team::log_activity(*session.project, member.id, std::nullopt, "login", std::nullopt, 0, "");
      !logged) {
    // A failed sign-in leaves no live token behind.
    std::lock_guard lock(session.tokens_mu);
    session.tokens.erase(key);
    return fail(logged.error());
  }
  return Login{std::move(token), std::move(member)};
}

json whoami_json(ShareSession& session, const team::Member& member) {
  ShareOptions opts;
  {
    std::lock_guard lock(session.options_mu);
    // Copied under the lock so that the lock is not held while the JSON is built, and all options
    // come from one moment.
    opts = session.options;
  }
  json out = json::object();
  out["member"] = team::member_json(member);
  out["project"] = json{{"name", session.project->name}, {"task", session.project->task}};
  out["hostName"] = opts.hostName;
  out["options"] = json{{"allowAi", opts.allowAi}, {"watermark", opts.watermark}, {"membersEditLabels", opts.membersEditLabels}};
  return out;
}

}  // namespace tagloom::share
