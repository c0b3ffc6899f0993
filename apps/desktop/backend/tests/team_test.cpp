#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <fstream>
#include <sstream>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "lib/project_settings.hpp"
#include "support/db.hpp"
#include "team/activity.hpp"
#include "team/assign.hpp"
#include "team/member_store.hpp"
#include "team/passwords.hpp"
#include "team/stats.hpp"

namespace team_test {

using namespace tagloom;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// Stands in for a running collaboration session and records what it was told.
struct RecordingSession final : team::SessionLink {
  // Tests set this to false to play a project that is not being shared; the expected result is
  // then an empty call list.
  bool shared = true;
  // One list for all kinds of calls, so that a comparison also checks their order, such as a kick
  // before the status. Tests clear it before the step they look at.
  std::vector<std::string> calls;
  bool active() override { return shared; }
  void kick_member(int64_t id) override { calls.push_back("kick " + std::to_string(id)); }
  void emit_share_status() override { calls.push_back("status"); }
  void broadcast_share_event(std::string_view kind, sorted_json payload) override {
    calls.push_back(std::string(kind) + " " + dump_json(payload));
  }
};

class TeamStore : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("zh");
    project = *images::create_project_dir(root.path(), "p", "detect");
  }
  // Some tests switch to English and may leave early on a failed assertion, so the language is
  // restored here and not in their bodies.
  void TearDown() override { i18n::set_language("zh"); }

  // ASSERT needs a function returning void, and on failure it leaves only this helper, not the
  // calling test. The helpers below return values and therefore throw instead.
  void sql(const std::string& text) {
    auto r = project->db.exec_batch(text.c_str());
    ASSERT_TRUE(r) << r.error().cause;
  }
  template <class T>
  T value(const std::string& q) {
    auto r = project->db.query_value<T>(q);
    if (!r) throw std::runtime_error(q + ": " + r.error().cause);
    return *r;
  }
  // Images 1..n, status todo unless given.
  void add_images(int n, const std::string& status = "todo") {
    // Numbering continues after the highest id, so repeated calls add images with different
    // statuses at known ids. On an emptied table it starts again at 1, which tests that delete all
    // images between cases rely on.
    int start = static_cast<int>(value<int64_t>("SELECT IFNULL(MAX(id), 0) FROM images"));
    for (int i = 1; i <= n; ++i)
      sql("INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES (" + std::to_string(start + i) +
          ", 'img" + std::to_string(start + i) + ".png', 1, 1, 'h', '" + status + "', 0)");
  }
  team::Member add(const std::string& name, const std::string& role = "annotator", const std::string& pw = "pass1234") {
    auto m = team::add_member(*project, name, role, pw);
    if (!m) throw std::runtime_error("add " + name + ": " + format_error(m.error()));
    return *m;
  }
  // Gives the assignees in image id order as one string, for example "1,-,2". The dash is needed
  // because group_concat skips NULL, which would hide unassigned images; the outer IFNULL covers a
  // table without images.
  std::string assignees() {
    return value<std::string>("SELECT IFNULL(group_concat(IFNULL(assignee, '-'), ','), '') FROM (SELECT assignee FROM images ORDER BY id)");
  }

  // Declared before the project and so destroyed after it: the project's database lies inside this
  // folder.
  TempDir root;
  std::shared_ptr<state::Project> project;
  RecordingSession session;
};

std::string err(const AppError& e) { return format_error(e); }

}  // namespace

// ---- password hash ----

TEST(TeamPasswords, MatchesTheHashComputedWithB3sum) {
  // printf 'salt:pw' | b3sum --raw, then 20000 rounds of (salt ‖ previous raw digest) | b3sum --raw.
  EXPECT_EQ(team::hash_password("0123456789abcdef0123456789abcdef", "s3cret 密码"), "fa1f2d44f899eaddea3e77058e7a0016dd4c627ae75436ace82563130c082f5b");
}

// The cases cover a password of spaces only, one of multi-byte characters, and a long one of 194 +
// 6 = 200 bytes in UTF-8. The length is printed on failure to tell them apart.
TEST(TeamPasswords, SaltAndPasswordTable) {
  struct Case {
    std::string salt, password, hash;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffff", "    ", "e52916e317384d8bcdcca47332080d551f75b624167650c19a8a853c86e0748b"},
      {"00112233445566778899aabbccddeeff", "标注员的密码很长", "902f0544031f70704ed8d19e4a6e45e06f76d4832b92fa346a71823c6f58e115"},
      {"a1b2c3d4e5f60718293a4b5c6d7e8f90", std::string(194, 'x') + "密码", "1fb01e90994d590be991799c55a76ca0bb05736ad194be689bec99e706c8370f"},
  };
  for (auto& c : cases) EXPECT_EQ(team::hash_password(c.salt, c.password), c.hash) << c.password.size();
}

// Checks the results only, not the timing. Unequal lengths, including an empty string against a
// non-empty one, must compare as different.
TEST(TeamPasswords, ConstantTimeComparison) {
  EXPECT_TRUE(team::equal_constant_time("abc", "abc"));
  EXPECT_FALSE(team::equal_constant_time("abc", "abd"));
  EXPECT_FALSE(team::equal_constant_time("abc", "ab"));
  EXPECT_FALSE(team::equal_constant_time("", "a"));
  EXPECT_TRUE(team::equal_constant_time("", ""));
}

// ---- members ----

TEST_F(TeamStore, AddChecksNameRolePasswordInOrderAndStoresNothingOnRefusal) {
  auto alice = add("  Alice  ");
  EXPECT_EQ(alice.name, "Alice");
  EXPECT_EQ(alice.role, "annotator");
  EXPECT_FALSE(alice.disabled);
  EXPECT_GT(alice.created_at, 1600000000);
  // Names are compared case-sensitively, so this is a second person and not a duplicate.
  add("alice", "reviewer");
  // The limit counts characters, not bytes: twenty of these take 60 bytes and are accepted, and
  // one more is refused.
  std::string cjk20;
  for (int i = 0; i < 20; ++i) cjk20 += "猫";
  EXPECT_EQ(add(cjk20).name, cjk20);
  const std::string cjk21 = cjk20 + "狗";
  // The row with an empty name, an unknown role and a short password has three faults and reports
  // the name, which fixes the order of the checks. The last row is a password of 9 bytes but 3
  // characters, so the minimum counts characters too. Roles are matched exactly, without trimming
  // or folding case.
  struct Case {
    std::string name, role, password, error;
  } cases[] = {
      {"Alice", "annotator", "pass1234", "已经有叫「Alice」的成员了"},
      {" \t Alice\u3000", "annotator", "pass1234", "已经有叫「Alice」的成员了"},
      {cjk21, "annotator", "pass1234", "名字不能为空，最多 20 个字"},
      {"\u3000\u3000", "annotator", "pass1234", "名字不能为空，最多 20 个字"},
      {"", "admin", "x", "名字不能为空，最多 20 个字"},
      {"Bob", "admin", "pass1234", "不支持的角色：admin"},
      {"Bob", "Reviewer", "pass1234", "不支持的角色：Reviewer"},
      {"Bob", " annotator", "pass1234", "不支持的角色： annotator"},
      {"Bob", "annotator", "abc", "密码至少 4 位"},
      {"Bob", "annotator", "密码三", "密码至少 4 位"},
  };
  for (auto& c : cases) {
    auto r = team::add_member(*project, c.name, c.role, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(err(r.error()), c.error) << c.name;
  }
  // The three accepted above; none of the refused calls left a row.
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM members"), 3);
}

// Control characters would break the lines of logs, lists and exported tables, as they would
// classes.txt for class names; a name is refused for them on add and on rename alike.
TEST_F(TeamStore, NamesWithControlCharactersAreRefusedOnAddAndRename) {
  auto ann = add("Ann");
  // Beyond the ASCII controls the list holds U+0085 and U+2028. The latter is a line separator and
  // not a control character by its Unicode category, so a test for that category alone would let
  // it through.
  const std::string names[] = {"Ali\x1b[31mce", "Bell\a", "Line\nBreak", "Tab\tbed", "Carriage\rReturn",
                               "Del\x7f", "C1\u0085x", "Sep\u2028arated"};
  for (auto& name : names) {
    auto added = team::add_member(*project, name, "annotator", "pass1234");
    ASSERT_FALSE(added) << name;
    EXPECT_EQ(err(added.error()), "名字不能包含换行等控制字符") << name;
    auto renamed = team::update_member(*project, ann.id, {.name = name}, session);
    ASSERT_FALSE(renamed) << name;
    EXPECT_EQ(err(renamed.error()), "名字不能包含换行等控制字符") << name;
  }
  // Trimmed first: white space around a name is no control character of it.
  EXPECT_EQ(add("\tBen\n").name, "Ben");
  // Ann still has her name, so the refused renames changed nothing, and the refused additions left
  // no rows.
  EXPECT_EQ(value<std::string>("SELECT group_concat(name, ',') FROM (SELECT name FROM members ORDER BY id)"), "Ann,Ben");
}

TEST_F(TeamStore, PasswordsAreHashedAsTypedWithTheirOwnSalt) {
  auto a = add("a", "annotator", "    ");
  auto b = add("b", "annotator", "    ");
  // Reads salt and hash afresh from the table at each call, so that the values before and after a
  // reset can be compared.
  auto row = [&](int64_t id) {
    auto st = *project->db.prepare("SELECT salt, pass_hash FROM members WHERE id = ?1");
    (void)st.bind_all(id);
    (void)*st.step();
    return std::pair(st.col<std::string>(0), st.col<std::string>(1));
  };
  auto [salt_a, hash_a] = row(a.id);
  auto [salt_b, hash_b] = row(b.id);
  EXPECT_EQ(salt_a.size(), 32u);
  EXPECT_EQ(salt_a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash_a, team::hash_password(salt_a, "    "));
  // Three spaces must not hash like four, which would happen if the password were trimmed before
  // hashing.
  EXPECT_NE(hash_a, team::hash_password(salt_a, "   "));
  // Both members chose the same password; separate salts keep that from showing in the stored
  // hashes.
  EXPECT_NE(salt_a, salt_b);
  EXPECT_NE(hash_a, hash_b);

  // A reset to the very same text still gets a new salt and so a new hash.
  ASSERT_TRUE(team::update_member(*project, a.id, {.password = "    "}, session));
  auto [salt_a2, hash_a2] = row(a.id);
  EXPECT_NE(salt_a2, salt_a);
  EXPECT_NE(hash_a2, hash_a);
  EXPECT_EQ(hash_a2, team::hash_password(salt_a2, "    "));
}

TEST_F(TeamStore, UpdateAppliesKeysInOrderWithoutATransaction) {
  auto a = add("Ann");
  add("Ben");
  // Joins the columns that a patch can change, so a single comparison shows that none of them
  // moved.
  auto stored = [&] { return value<std::string>("SELECT name || '/' || role || '/' || disabled || '/' || pass_hash FROM members WHERE id = 1"); };
  const std::string before = stored();

  // Patches that change nothing still answer with the member (and refresh a session's status).
  for (team::MemberPatch p : {team::MemberPatch{}, team::MemberPatch{.name = " \u3000 "}, team::MemberPatch{.password = ""}}) {
    session.calls.clear();
    auto m = team::update_member(*project, a.id, p, session);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "Ann");
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(session.calls, std::vector<std::string>{"status"});
  }

  // A rename has no length limit, may keep the own name, and must not take another's.
  auto same = team::update_member(*project, a.id, {.name = " Ann "}, session);
  ASSERT_TRUE(same);
  auto taken = team::update_member(*project, a.id, {.name = "Ben "}, session);
  ASSERT_FALSE(taken);
  EXPECT_EQ(err(taken.error()), "已经有叫「Ben」的成员了");

  // Renamed, then refused on the role: the rename stays.
  session.calls.clear();
  // The new name has 37 characters, well past the 20 allowed when adding a member.
  auto half = team::update_member(*project, a.id, {.name = "Annabel Lee of the Kingdom by the Sea", .role = "admin"}, session);
  ASSERT_FALSE(half);
  EXPECT_EQ(err(half.error()), "不支持的角色：admin");
  EXPECT_EQ(value<std::string>("SELECT name || '/' || role FROM members WHERE id = 1"), "Annabel Lee of the Kingdom by the Sea/annotator");
  // A refusal partway sends nothing to the session, even though the rename before it is already
  // stored.
  EXPECT_TRUE(session.calls.empty());

  auto short_pw = team::update_member(*project, a.id, {.role = "reviewer", .password = "abc", .disabled = true}, session);
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(err(short_pw.error()), "密码至少 4 位");
  // The role was stored, the password refused and the disabled flag not reached: keys are applied
  // in the order name, role, password, disabled, and the first refusal ends the update.
  EXPECT_EQ(value<std::string>("SELECT role || '/' || disabled FROM members WHERE id = 1"), "reviewer/0");

  auto missing = team::update_member(*project, 99, {.disabled = true}, session);
  ASSERT_FALSE(missing);
  EXPECT_EQ(err(missing.error()), "成员不存在");
}

TEST_F(TeamStore, UpdateKicksOnDisableAndPasswordResetOnly) {
  auto a = add("Ann");
  struct Case {
    team::MemberPatch patch;
    std::vector<std::string> calls;
    bool disabled;
  } cases[] = {
      {{.disabled = true}, {"kick 1", "status"}, true},
      {{.disabled = false}, {"status"}, false},
      {{.password = "new pass"}, {"kick 1", "status"}, false},
      {{.role = "reviewer"}, {"status"}, false},
      {{.name = "Anna"}, {"status"}, false},
  };
  for (auto& c : cases) {
    session.calls.clear();
    auto m = team::update_member(*project, a.id, c.patch, session);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->disabled, c.disabled);
    EXPECT_EQ(session.calls, c.calls);
  }
  // Without a shared session even disabling, which would otherwise kick, makes no call.
  session.shared = false;
  session.calls.clear();
  ASSERT_TRUE(team::update_member(*project, a.id, {.disabled = true}, session));
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(TeamStore, CountsAndDeleteKeepHistory) {
  EXPECT_TRUE(team::list_members(*project)->empty());
  auto a = add("Ann");
  auto b = add("Ben");
  add_images(4);
  // Of Ann's three images one is labeled, one is sent back and one is untouched, which gives
  // assigned 3, done 1 and rejected 1 below.
  sql("UPDATE images SET assignee = 1 WHERE id IN (1, 2, 3);"
      "UPDATE images SET status = 'labeled', labeled_by = 1, reviewed_by = 2 WHERE id = 1;"
      "UPDATE images SET reject_reason = '框歪了' WHERE id = 2;"
      "UPDATE images SET assignee = 2 WHERE id = 4;"
      "INSERT INTO activity (member_id, image_id, action, created_at) VALUES (1, 1, 'submit', 5);");
  auto members = *team::list_members(*project);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(dump_json(team::member_json(members[0])),
            R"({"id":1,"name":"Ann","role":"annotator","disabled":false,"createdAt":)" + std::to_string(a.created_at) +
                R"(,"assigned":3,"done":1,"rejected":1})");
  EXPECT_EQ(members[1].id, b.id);

  ASSERT_TRUE(team::delete_member(*project, a.id, session));
  // Deleting releases the member's current images but keeps who labeled and reviewed them, and the
  // log rows. Ben's image is not touched.
  EXPECT_EQ(assignees(), "-,-,-,2");
  EXPECT_EQ(value<std::string>("SELECT labeled_by || '/' || reviewed_by FROM images WHERE id = 1"), "1/2");
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM activity"), 1);
  // The member is disconnected first, then the others are told that assignments changed.
  EXPECT_EQ(session.calls, (std::vector<std::string>{"kick 1", "assign {}"}));
  auto gone = team::load_member(*project, a.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(err(gone.error()), "成员不存在");

  EXPECT_TRUE(team::delete_member(*project, 42, session));
  EXPECT_EQ(team::list_members(*project)->size(), 1u);
}

TEST_F(TeamStore, NewMembersNeverInheritAnEarlierId) {
  auto a = add("Ann");
  auto b = add("Ben");
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(b.id, 2);
  // Ben signed in once; once deleted, his log row must not pass to the next person.
  sql("INSERT INTO activity (member_id, action, created_at) VALUES (2, 'login', 0)");
  ASSERT_TRUE(team::delete_member(*project, b.id, session));
  // Ann is the only member left, so counting from the members table alone would give 2 again;
  // Ben's log row pushes the next id to 3.
  EXPECT_EQ(add("Cat").id, 3);

  // The last three traces are updates and need an image row to write to.
  add_images(1);
  // Each case leaves a member id in one further place: log author, log target, assignee, labeler,
  // reviewer. The next id must lie one above the highest trace, as with 7 giving 8. The ids rise
  // from case to case because earlier traces stay in the tables.
  struct Case {
    std::string trace;
    int64_t next;
  } cases[] = {
      {"INSERT INTO activity (member_id, action, created_at) VALUES (7, 'login', 0)", 8},
      {"INSERT INTO activity (member_id, action, target, created_at) VALUES (0, 'pass', 11, 0)", 12},
      {"UPDATE images SET assignee = 13", 14},
      {"UPDATE images SET labeled_by = 20", 21},
      {"UPDATE images SET reviewed_by = 30", 31},
  };
  for (int i = 0; auto& c : cases) {
    sql(c.trace);
    EXPECT_EQ(add("m" + std::to_string(i++)).id, c.next) << c.trace;
    // Removed by plain SQL, so that the next case depends on the traces and not on this member's
    // own row.
    sql("DELETE FROM members WHERE id = " + std::to_string(c.next));
  }
}

TEST_F(TeamStore, SignInCheck) {
  auto a = add("Ann Lee", "annotator", "open sesame");
  auto d = add("Dora", "reviewer", "pass1234");
  ASSERT_TRUE(team::update_member(*project, d.id, {.disabled = true}, session));

  auto ok = team::check_member_password(*project, "  Ann Lee\u3000", "open sesame");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, a.id);
  EXPECT_FALSE(ok->disabled);
  auto disabled = team::check_member_password(*project, "Dora", "pass1234");
  ASSERT_TRUE(disabled);  // the caller refuses it with its own text
  // A correct password succeeds even for a disabled member; the caller must look at this flag
  // before letting anyone in.
  EXPECT_TRUE(disabled->disabled);

  // An unknown name and a wrong password get the same text, so the answer does not reveal which
  // names exist. The name is trimmed but its case and inner spaces count.
  struct Case {
    std::string name, password;
  } refused[] = {
      {"Ann Lee", "open sesame "},  // the password is taken as typed
      {"Ann Lee", "Open sesame"},
      {"ann lee", "open sesame"},
      {"AnnLee", "open sesame"},
      {"Nobody", "open sesame"},
      {"", ""},
  };
  for (auto& c : refused) {
    auto r = team::check_member_password(*project, c.name, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(err(r.error()), "名字或密码不对");
  }
}

// ---- assignment ----

TEST_F(TeamStore, AssignCutsContiguousRuns) {
  // The expected runs end at floor(images * i / members): for 10 images and 3 members at 3, 6 and
  // 10, giving 3, 3 and 4; for 2 and 3 at 0, 1 and 2, so the first member gets none but stays in
  // the result. A limit of 0 means no limit, and 2 uses just the first 6 images. With 1 << 63 the
  // product with the member count exceeds 64 bits, and the outcome must still match no limit.
  struct Case {
    int images, members;
    std::optional<uint64_t> per_person;
    std::string assignees;  // image 1.. in id order
    std::vector<uint64_t> counts;
  } cases[] = {
      {10, 3, std::nullopt, "1,1,1,2,2,2,3,3,3,3", {3, 3, 4}},
      {10, 3, 5, "1,1,1,2,2,2,3,3,3,3", {3, 3, 4}},
      {10, 3, 0, "1,1,1,2,2,2,3,3,3,3", {3, 3, 4}},
      {10, 3, 2, "1,1,2,2,3,3,-,-,-,-", {2, 2, 2}},
      {10, 3, uint64_t{1} << 63, "1,1,1,2,2,2,3,3,3,3", {3, 3, 4}},
      {2, 3, std::nullopt, "2,3", {0, 1, 1}},
      {7, 5, std::nullopt, "1,2,3,3,4,5,5", {1, 1, 2, 1, 2}},
  };
  // More members than most cases use; added once, they keep ids 1 to 5 while images and log are
  // emptied for each case.
  for (int i = 1; i <= 5; ++i) add("m" + std::to_string(i));
  for (auto& c : cases) {
    sql("DELETE FROM images; DELETE FROM activity;");
    add_images(c.images);
    team::AssignOptions o{{}, "unassigned", c.per_person};
    for (int i = 1; i <= c.members; ++i) o.member_ids.push_back(i);
    auto r = team::assign_images(*project, o, session);
    ASSERT_TRUE(r) << err(r.error());
    std::vector<uint64_t> counts;
    for (auto& e : *r) counts.push_back(e.count);
    EXPECT_EQ(counts, c.counts) << c.images << "/" << c.members;
    EXPECT_EQ(assignees(), c.assignees) << c.images << "/" << c.members;
  }
  EXPECT_EQ(dump_json(team::assign_counts_json({{2, "m2", 1}})), R"([{"memberId":2,"name":"m2","count":1}])");
}

TEST_F(TeamStore, AssignMembersAndRefusals) {
  add("Ann");
  add("Ben");
  auto c = add("Cid");
  ASSERT_TRUE(team::update_member(*project, c.id, {.disabled = true}, session));
  add_images(4);

  // A repeated id takes a second run; the disabled member is dropped silently.
  auto r = team::assign_images(*project, {{1, 3, 1}, "todo", std::nullopt}, session);
  ASSERT_TRUE(r);
  // The result has an entry for each run and not for each person, so Ann appears twice.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "Ann");
  EXPECT_EQ((*r)[1].member_id, 1);
  EXPECT_EQ(assignees(), "1,1,1,1");

  // The rows also fix the order of the checks: with an unknown member and an unknown scope
  // together, the member is reported. Scope names are case-sensitive, and the last case finds
  // nothing because Ann already holds all four images.
  struct Case {
    team::AssignOptions options;
    std::string error;
  } cases[] = {
      {{{3}, "todo", {}}, "请选择要分配的成员"},
      {{{}, "all", {}}, "请选择要分配的成员"},
      {{{1}, "Todo", {}}, "分配范围不对"},
      {{{1, 9}, "bogus", {}}, "成员不存在"},
      {{{1}, "unassigned", {}}, "这个范围里没有可以分配的图"},
  };
  for (auto& k : cases) {
    auto f = team::assign_images(*project, k.options, session);
    ASSERT_FALSE(f) << k.error;
    EXPECT_EQ(err(f.error()), k.error);
  }
  EXPECT_EQ(assignees(), "1,1,1,1");
}

TEST_F(TeamStore, AssignScopesLogAndEvent) {
  add("Ann");
  add("Ben");
  // 1 todo, 2 todo assigned to Ann, 3 labeled, 4 reviewed, 5 skipped.
  add_images(2);
  add_images(1, "labeled");
  add_images(1, "reviewed");
  add_images(1, "skipped");
  struct Case {
    std::string scope, before, after;
    uint64_t total;
  } cases[] = {
      {"unassigned", "-,1,-,-,-", "2,1,-,-,-", 1},
      {"todo", "-,1,-,-,-", "2,2,-,-,-", 2},
      {"unreviewed", "-,1,-,-,-", "2,2,2,-,-", 3},
  };
  for (auto& c : cases) {
    // Puts back the starting assignment, and empties the log so that the query below meets a
    // single row.
    sql("UPDATE images SET assignee = CASE id WHEN 2 THEN 1 ELSE NULL END; DELETE FROM activity;");
    ASSERT_EQ(assignees(), c.before);
    session.calls.clear();
    auto r = team::assign_images(*project, {{2}, c.scope, {}}, session);
    ASSERT_TRUE(r) << c.scope;
    EXPECT_EQ(assignees(), c.after) << c.scope;
    // One row stands for the whole assignment: written as the host (member 0), with no image or
    // target, and with the number of images in the objects column.
    EXPECT_EQ(value<std::string>("SELECT member_id || '/' || IFNULL(image_id, '-') || '/' || action || '/' || "
                                 "IFNULL(target, '-') || '/' || objects || '/' || detail FROM activity"),
              "0/-/assign/-/" + std::to_string(c.total) + "/分配 " + std::to_string(c.total) + " 张");
    EXPECT_EQ(session.calls, std::vector<std::string>{"assign {}"});
  }
  // Not shared: the row is written all the same, no event.
  session.shared = false;
  session.calls.clear();
  i18n::set_language("en");
  ASSERT_TRUE(team::assign_images(*project, {{1}, "todo", {}}, session));
  // The detail is stored as finished text in the language active at the time of assigning.
  EXPECT_EQ(value<std::string>("SELECT detail FROM activity ORDER BY id DESC LIMIT 1"), i18n::tr("分配 {total} 张", {{"total", "2"}}));
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(TeamStore, AssignFailsOnItsLogRowAfterCommitting) {
  add("Ann");
  add_images(2);
  // The trigger makes only the log insert fail, so the test can tell what was committed before
  // that step.
  sql("CREATE TRIGGER no_log BEFORE INSERT ON activity BEGIN SELECT RAISE(ABORT, 'log refused'); END;");
  auto r = team::assign_images(*project, {{1}, "todo", {}}, session);
  ASSERT_FALSE(r);
  EXPECT_EQ(localize_error(r.error()), "数据库错误：log refused");
  // The images are assigned although the call reports an error, and no event goes out. A caller
  // must not take the error to mean that nothing changed.
  EXPECT_EQ(assignees(), "1,1");
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(TeamStore, UnassignOnlyUnfinished) {
  add("Ann");
  add_images(1);                 // 1 todo
  add_images(1, "labeled");      // 2 labeled
  add_images(1, "labeled");      // 3 labeled but rejected
  add_images(1, "reviewed");     // 4
  add_images(1, "skipped");      // 5
  add_images(1);                 // 6 someone else's
  sql("UPDATE images SET assignee = 1 WHERE id <= 5; UPDATE images SET assignee = 2 WHERE id = 6;"
      "UPDATE images SET reject_reason = 'x' WHERE id = 3;");
  auto r = team::unassign_images(*project, 1, true, session);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(assignees(), "-,1,-,1,1,2");
  EXPECT_EQ(session.calls, std::vector<std::string>{"assign {}"});
  // Without the restriction the remaining images 2, 4 and 5 are released, whatever their status.
  EXPECT_EQ(*team::unassign_images(*project, 1, false, session), 3);
  EXPECT_EQ(assignees(), "-,-,-,-,-,2");
  EXPECT_EQ(*team::unassign_images(*project, 1, false, session), 0);
  EXPECT_EQ(*team::unassign_images(*project, 77, true, session), 0);
  // Unlike assigning, taking images back writes no log row.
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM activity"), 0);
}

// ---- activity ----

TEST_F(TeamStore, ActivityListingFiltersNamesAndCap) {
  add("Ann");
  // The rows get ids 1 to 6 in time order. Member 7 does not exist and stands for someone deleted
  // since.
  sql("INSERT INTO activity (member_id, image_id, action, objects, detail, created_at) VALUES "
      "(0, NULL, 'assign', 3, '分配 3 张', 100), (1, 5, 'save', 2, '', 101), (1, 5, 'submit', 2, '', 102),"
      "(7, 6, 'reject', 1, '需要修改', 103), (0, 5, 'pass', 2, '', 104), (1, NULL, 'login', 0, '', 105)");
  // Renders a listing as "name:action" pairs joined by bars, so that one comparison covers order,
  // filtering and names.
  auto names = [&](uint64_t limit, std::optional<int64_t> mid, bool saves) {
    auto rows = team::list_activity(*project, "小王", limit, mid, saves);
    if (!rows) throw std::runtime_error(err(rows.error()));
    std::string out;
    for (auto& e : *rows) out += (out.empty() ? "" : "|") + e.member + ":" + e.action;
    return out;
  };
  EXPECT_EQ(names(100, std::nullopt, true), "Ann:login|小王:pass|已删除成员 #7:reject|Ann:submit|Ann:save|小王:assign");
  EXPECT_EQ(names(100, std::nullopt, false), "Ann:login|小王:pass|已删除成员 #7:reject|Ann:submit|小王:assign");
  EXPECT_EQ(names(100, 0, true), "小王:pass|小王:assign");
  EXPECT_EQ(names(100, 1, false), "Ann:login|Ann:submit");
  // The limit keeps the newest rows, and a limit of 0 gives none rather than all.
  EXPECT_EQ(names(2, std::nullopt, true), "Ann:login|小王:pass");
  EXPECT_EQ(names(0, std::nullopt, true), "");

  auto rows = *team::list_activity(*project, "小王", 100, 0, true);
  EXPECT_EQ(dump_json(team::activity_entry_json(rows[1])),
            R"({"id":1,"time":100,"member":"小王","imageId":null,"action":"assign","objects":3,"detail":"分配 3 张"})");

  i18n::set_language("en");
  // The label for a deleted member is made when the log is read, so it follows the current
  // language, unlike the stored detail text.
  EXPECT_EQ(names(100, 7, true), i18n::tr("已删除成员 #{mid}", {{"mid", "7"}}) + ":reject");

  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
      "INSERT INTO activity (member_id, action, created_at) SELECT 1, 'login', 200 + i FROM n");
  auto capped = *team::list_activity(*project, "", 10000, std::nullopt, true);
  ASSERT_EQ(capped.size(), 2000u);
  // After the 6 rows above, the 2100 new ones get ids 7 to 2106. A request for 10000 is cut to the
  // newest 2000, so the last id is 2106 - 1999 = 107.
  EXPECT_EQ(capped.front().id, 2106);
  EXPECT_EQ(capped.back().id, 107);
}

TEST_F(TeamStore, HostNameComesFromTheStoredShareOptions) {
  // A stored name is used even when it is empty; a missing key, a value that is not a string, or
  // text that is not JSON falls back to the default. The case with nothing stored must come first,
  // because the later ones leave their setting behind.
  struct Case {
    std::optional<std::string> stored;
    std::string name;
  } cases[] = {
      {std::nullopt, "管理员"},
      {R"({"mode":"lan","hostName":"小王"})", "小王"},
      {R"({"hostName":""})", ""},
      {R"({"mode":"lan"})", "管理员"},
      {R"({"hostName":5})", "管理员"},
      {"not json", "管理员"},
      {"", "管理员"},
  };
  for (auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(lib::set_setting(*project, "share", *c.stored));
    }
    EXPECT_EQ(team::host_display_name(nullptr, *project), c.name) << c.stored.value_or("(none)");
  }
  auto names = *team::load_member_names(*project, "主持人");
  // The host has no row in the members table, so the name map gets it under id 0, here with no
  // members at all.
  EXPECT_EQ(names.at(0), "主持人");
}

// ---- statistics ----

TEST_F(TeamStore, StatisticsFiguresPerPerson) {
  auto a = add("Ann");
  auto b = add("Ben", "reviewer");
  auto c = add("Cid");
  auto d = add("Dee");
  // Cid is disabled and still gets a row; Dee is deleted and gets none.
  ASSERT_TRUE(team::update_member(*project, c.id, {.disabled = true}, session));
  ASSERT_TRUE(team::delete_member(*project, d.id, session));
  add_images(3);
  sql("UPDATE images SET assignee = 1 WHERE id IN (1, 2);"
      "INSERT INTO annotations (image_id, type, data_json, created_at, updated_at) VALUES "
      "(1,'bbox','[]',0,0),(1,'bbox','[]',0,0),(2,'bbox','[]',0,0);"
      // Ann: submits image 1 twice and image 2 once; gaps 100, 400, 20 → 120 s within [1000, 2000].
      "INSERT INTO activity (member_id, image_id, action, target, created_at) VALUES "
      "(1, 1, 'submit', NULL, 1000), (1, 1, 'submit', NULL, 1100), (1, 2, 'submit', NULL, 1500),"
      "(1, 2, 'save', NULL, 1520),"
      // Ben passes image 1 and rejects image 2 of Ann; the host passes image 1 too.
      "(2, 1, 'pass', 1, 1600), (2, 2, 'reject', 1, 1900), (0, 1, 'pass', 1, 1700),"
      // Outside the range.
      "(1, 3, 'submit', NULL, 2001), (2, 3, 'pass', 1, 999);");
  auto rows = team::member_stats(*project, 1000, 2000, "小王");
  ASSERT_TRUE(rows);
  std::string got;
  for (auto& r : *rows) got += dump_json(team::member_stats_json(r)) + "\n";
  // Ann submitted image 1 twice, but it counts once, both in submitted and in the 2 + 1 objects.
  // Passes count per verdict, so image 1, passed by Ben and by the host, gives 2. Ben's gap from
  // 1600 to 1900 is exactly 300 seconds and counts in full.
  EXPECT_EQ(got,
            R"({"memberId":0,"name":"小王","role":"admin","assigned":0,"submitted":0,"objects":0,"passed":0,"rejected":0,"reviews":1,"activeSecs":0})" "\n"
            R"({"memberId":1,"name":"Ann","role":"annotator","assigned":2,"submitted":2,"objects":3,"passed":2,"rejected":1,"reviews":0,"activeSecs":120})" "\n"
            R"({"memberId":2,"name":"Ben","role":"reviewer","assigned":0,"submitted":0,"objects":0,"passed":0,"rejected":0,"reviews":2,"activeSecs":300})" "\n"
            R"({"memberId":3,"name":"Cid","role":"annotator","assigned":0,"submitted":0,"objects":0,"passed":0,"rejected":0,"reviews":0,"activeSecs":0})" "\n");
  (void)a;
  (void)b;

  // A reversed range counts nothing in time; what is assigned now still shows.
  auto reversed = *team::member_stats(*project, 2000, 1000, "小王");
  ASSERT_EQ(reversed.size(), 3u);  // no host row: nothing assigned to member 0
  EXPECT_EQ(reversed[0].member_id, 1);
  EXPECT_EQ(reversed[0].assigned, 2);
  EXPECT_EQ(reversed[0].submitted + reversed[0].passed + reversed[0].active_secs + reversed[1].reviews, 0);
  // An image assigned to id 0 is enough to give the host a row, even when the time range is empty.
  sql("UPDATE images SET assignee = 0 WHERE id = 3");
  EXPECT_EQ(team::member_stats(*project, 2000, 1000, "小王")->front().member_id, 0);
}

TEST_F(TeamStore, ActiveTimeGapLimitAndHostWhoOnlySaves) {
  add("Ann");
  // Gaps between neighbouring rows are added up to 300 seconds each; a longer one adds nothing,
  // not 300. So 0, 100, 500, 520 gives 100 + 20, while 301 alone gives 0. A single row has no gap,
  // and equal times add 0.
  struct Case {
    std::vector<int> times;
    int64_t secs;
  } cases[] = {
      {{0, 100, 500, 520}, 120}, {{0, 300}, 300}, {{0, 301}, 0}, {{50}, 0}, {{}, 0}, {{7, 7, 8}, 1},
  };
  for (auto& c : cases) {
    sql("DELETE FROM activity");
    for (int t : c.times) {
      // The rows are mere marks in time, so a sign-in extends active time as a submission would.
      // The failed sign-ins 150 seconds after each mark would show if counted: the single mark at
      // 50 would give 150 instead of 0.
      sql("INSERT INTO activity (member_id, action, created_at) VALUES (1, 'login', " + std::to_string(10000 + t) + ")");
      sql("INSERT INTO activity (member_id, image_id, action, created_at) VALUES (0, 1, 'save', " + std::to_string(10000 + t) + ")");
      // Someone guessing the member's password is no work of the member's.
      sql("INSERT INTO activity (member_id, action, objects, created_at) VALUES (1, 'login_failed', 1, " +
          std::to_string(10000 + t + 150) + ")");
    }
    auto rows = *team::member_stats(*project, 10000, 20000, "host");
    ASSERT_EQ(rows.size(), 1u);  // the host's saves alone give it no row
    EXPECT_EQ(rows[0].active_secs, c.secs);
    EXPECT_EQ(rows[0].submitted, 0);
  }
}

// ---- CSV ----

namespace {
// Binary mode keeps line ends and the byte order mark as they are on disk, since the exported
// files are compared byte by byte.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string fixture(const std::string& name) { return read_all(fs::path(TAGLOOM_FIXTURES) / "team" / name); }

// The names try separators, quotes, control characters, Unicode spaces and leading formula signs.
// The figures try the formatting: 2 of 3 passed does not divide evenly, 1 of 16 is 6.25% and lies
// midway between two one-decimal values, rows without verdicts have no rate, and 4500, 5400 and 59
// seconds are 1.25, 1.5 and about 0.016 hours.
std::vector<team::MemberStats> csv_rows() {
  return {
      {0, "小王", "admin", 0, 0, 0, 2, 1, 4, 0},
      {1, "Li,Wei", "annotator", 3, 5, 12, 0, 3, 0, 4500},
      {2, "a\nb\r\tc\x7f", "reviewer", 0, 0, 0, 0, 0, 9, 5400},
      {3, "=1+2", "annotator", 1, 1, 1, 1, 15, 0, 59},
      {4, "@x", "annotator", 0, 0, 0, 0, 0, 0, 0},
      {5, "-5", "annotator", 0, 0, 0, 0, 0, 0, 0},
      {6, "say \"hi\", ok", "annotator", 0, 0, 0, 0, 0, 0, 0},
      {7, "+ \xc2\x85\xc2\xa0ü", "annotator", 0, 0, 0, 0, 0, 0, 0},
  };
}
}  // namespace

TEST_F(TeamStore, CsvBytesInChineseAndEnglish) {
  EXPECT_EQ(team::team_csv_text(csv_rows()), fixture("stats_zh.csv"));
  i18n::set_language("en");
  EXPECT_EQ(team::team_csv_text(csv_rows()), fixture("stats_en.csv"));
  // Without rows the text is still the byte order mark and the header. The header is translated as
  // one whole line, not column by column.
  EXPECT_EQ(team::team_csv_text({}), "\xEF\xBB\xBF" + i18n::translate("成员,角色,当前分配,提交张数,标注对象数,被通过,被打回,通过率,审核次数,工作时长(小时)") + "\n");
}

TEST_F(TeamStore, CsvFileReplacesAnExistingOneAndReportsAMissingFolder) {
  add("Ann");
  auto path = root / "stats.csv";
  {
    std::ofstream out(path);
    // Much longer than the table to be written, so leftovers would show if the old file were
    // overwritten without being cut off. The inner block closes the stream before the export
    // starts.
    out << std::string(5000, 'x');
  }
  auto n = team::write_team_csv(*project, 0, 100, "小王", path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Ann has no verdicts, so her pass rate is a dash and not 0%. The host did nothing in the range
  // and gets no row, which is why the count is 1.
  EXPECT_EQ(read_all(path), "\xEF\xBB\xBF成员,角色,当前分配,提交张数,标注对象数,被通过,被打回,通过率,审核次数,工作时长(小时)\nAnn,标注员,0,0,0,0,0,-,0,0.00\n");
  // The export does not create the missing folder; the system's error comes back in the current
  // language.
  auto missing = team::write_team_csv(*project, 0, 100, "小王", root / "nope" / "s.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(localize_error(missing.error()), "文件读写错误：No such file or directory (os error 2)");
}

}  // namespace team_test
