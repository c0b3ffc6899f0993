/*
 * Drives the team commands through the command harness, so names, argument parsing, JSON replies
 * and error texts are checked as a caller receives them. One test runs the commands with no
 * project open. The other is a single long story in which each step builds on the rows left by the
 * steps before it: add members, assign images, write the members' work straight into the database,
 * then read log, counts, statistics and CSV, and finally disable and delete. The helpers above the
 * tests recompute a password hash with outside programs and parse the exported CSV independently
 * of the code that wrote it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness_client.hpp"
#include "support/db.hpp"
#include "support/process.hpp"

namespace team_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

struct Project : testkit::HarnessProject {
  Project() : HarnessProject("Team") {}
};

// Throws when the helper cannot be started or exits with a failure, so a missing tool ends the
// test instead of comparing empty output.
std::string output_of(ProcessBuilder b) {
  auto r = run_captured(b);
  if (!r || !r->status.success()) throw std::runtime_error("helper failed: " + (r ? r->err : r.error().cause));
  // Both digest programs end their output with a line feed; trimming the tail lets the results be
  // compared as plain strings.
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The password hash worked out again by a separately written script, whose BLAKE3 is first
// held against Debian's b3sum on the two kinds of input the hash feeds it.
std::string independent_password_hash(const std::string& salt, const std::string& password) {
  const std::string script = std::string(TAGLOOM_FIXTURES) + "/team/password_hash.py";
  TempDir dir;
  // The first input is the text that starts the hash. The second has the shape of a later round:
  // the salt followed by 32 raw bytes, 4 + 28, including a zero byte and bytes above 0x7f. The
  // explicit length 4 is needed because a plain C string would stop at the leading zero.
  const std::pair<std::string, std::string> inputs[] = {
      {"first", salt + ":" + password},
      {"round", salt + std::string("\x00\x01\xfe\xff", 4) + std::string(28, '\x80')},
  };
  for (auto& [name, bytes] : inputs) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the two programs read it.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    std::string mine = output_of(ProcessBuilder("python3", {script, "digest", (dir / name).string()}));
    std::string b3 = output_of(ProcessBuilder("b3sum", {"--no-names", (dir / name).string()}));
    if (mine != b3) throw std::runtime_error("the script's BLAKE3 of " + name + " is not b3sum's");
  }
  return output_of(ProcessBuilder("python3", {script, "password", salt, password}));
}

// Parses strictly by character, with `quoted` as the one piece of state: commas and line feeds
// split fields only outside quotes. The byte order mark and the final line feed are checked here
// too, so each export read through this helper is held to both.
std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  text.erase(0, 3);
  // RFC 4180 fields; a quoted field may hold commas and doubled quotes.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote, so the second is skipped;
      // `"a""b"` reads as a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',' || c == '\n') {
      rows.back().push_back(field);
      field.clear();
      // Each line feed opens the next row at once, so a properly ended file leaves one empty row
      // at the end, which is checked and dropped after the loop.
      if (c == '\n') rows.emplace_back();
    } else {
      // Rows must end in a bare line feed; a carriage return is accepted only within quotes.
      EXPECT_NE(c, '\r');
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && rows.back().empty()) << "file must end with a line feed";
  rows.pop_back();
  return rows;
}

}  // namespace

// The first group sends well-formed arguments and gets the no-project error. The later calls have
// malformed arguments and get the argument error although no project is open either, which fixes
// the order: arguments are parsed before the project is looked up.
TEST(TeamCommands, NoProjectAndArgumentChecks) {
  TempDir home;
  Harness h(home.path());
  for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"team_members", json::object()},
           {"team_add_member", {{"name", "a"}, {"role", "annotator"}, {"password", "pass"}}},
           {"team_activity", {{"limit", 10}, {"memberId", nullptr}, {"withSaves", false}}},
           {"team_stats", {{"from", 0}, {"to", 1}}},
           {"team_unassign", {{"memberId", 1}, {"onlyUnfinished", true}}}})
    EXPECT_EQ(h.error(cmd, args), "还没有打开项目") << cmd;
  EXPECT_EQ(h.error("team_activity", {{"limit", -1}, {"memberId", nullptr}, {"withSaves", false}}),
            "invalid args `limit` for command `team_activity`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(h.error("team_stats", {{"from", 1.5}, {"to", 1}}).rfind("invalid args `from` for command `team_stats`", 0), 0u);
  EXPECT_EQ(h.error("team_update_member", {{"id", 1}, {"patch", {{"disabled", "yes"}}}}),
            "invalid args `patch` for command `team_update_member`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(h.error("team_assign", {{"options", {{"scope", "todo"}}}}),
            "invalid args `options` for command `team_assign`: missing field `memberIds`");
}

TEST(TeamCommands, MembersAssignLogStatisticsAndCsvEndToEnd) {
  Project p;
  auto& h = p.h;
  EXPECT_EQ(h.ok("team_members"), json::array());
  auto ann = h.ok("team_add_member", {{"name", "  Ann  "}, {"role", "annotator"}, {"password", "open sesame"}});
  EXPECT_EQ(dump_json(ann), R"({"id":1,"name":"Ann","role":"annotator","disabled":false,"createdAt":)" +
                                std::to_string(ann["createdAt"].get<int64_t>()) + R"(,"assigned":0,"done":0,"rejected":0})");
  // This name starts like a spreadsheet formula and is stored as given; the export further down
  // has to defuse it. Its password, four spaces, just meets the minimum length and shows that
  // passwords are not trimmed.
  h.ok("team_add_member", {{"name", "=cmd|' /C calc'!A0"}, {"role", "annotator"}, {"password", "    "}});
  h.ok("team_add_member", {{"name", "Li,Wei"}, {"role", "reviewer"}, {"password", "pass1234"}});
  EXPECT_EQ(h.error("team_add_member", {{"name", "Ann"}, {"role", "annotator"}, {"password", "pass1234"}}),
            "已经有叫「Ann」的成员了");
  EXPECT_EQ(h.error("team_add_member", {{"name", "Bo"}, {"role", "admin"}, {"password", "pass1234"}}), "不支持的角色：admin");
  EXPECT_EQ(h.error("team_add_member", {{"name", "Bo"}, {"role", "annotator"}, {"password", "abc"}}), "密码至少 4 位");

  // The stored hash is the salted, iterated hash of the password exactly as typed.
  EXPECT_EQ(p.value<std::string>("SELECT pass_hash FROM members WHERE id = 2"),
            independent_password_hash(p.value<std::string>("SELECT salt FROM members WHERE id = 2"), "    "));

  p.sql("INSERT INTO images (path, width, height, hash, status, created_at) VALUES "
        "('1.png',1,1,'h','todo',0),('2.png',1,1,'h','todo',0),('3.png',1,1,'h','todo',0),('4.png',1,1,'h','todo',0),"
        "('5.png',1,1,'h','labeled',0)");
  auto counts = h.ok("team_assign", {{"options", {{"memberIds", {1, 2}}, {"scope", "unassigned"}, {"perPerson", nullptr}}}});
  EXPECT_EQ(dump_json(counts), R"([{"memberId":1,"name":"Ann","count":2},{"memberId":2,"name":"=cmd|' /C calc'!A0","count":2}])");
  EXPECT_EQ(p.value<std::string>("SELECT group_concat(IFNULL(assignee, '-'), ',') FROM (SELECT assignee FROM images ORDER BY id)"),
            "1,1,2,2,-");
  EXPECT_EQ(h.error("team_assign", {{"options", {{"memberIds", json::array({1})}, {"scope", "unassigned"}}}}), "这个范围里没有可以分配的图");

  // Work as the members would do it while shared: saves, a submission, verdicts by the host.
  p.sql("UPDATE images SET status = 'labeled', labeled_by = 1 WHERE id = 1;"
        "INSERT INTO activity (member_id, image_id, action, target, objects, created_at) VALUES "
        "(1, 1, 'save', NULL, 2, 1000), (1, 1, 'submit', NULL, 2, 1060), (0, 1, 'pass', 1, 2, 1100),"
        "(1, 2, 'submit', NULL, 0, 1200), (0, 2, 'reject', 1, 0, 1250);"
        "UPDATE images SET reject_reason = '需要修改' WHERE id = 2;");
  auto log = h.ok("team_activity", {{"limit", 100}, {"memberId", nullptr}, {"withSaves", false}});
  std::string actions;
  for (auto& e : log) actions += e["member"].get<std::string>() + ":" + e["action"].get<std::string>() + " ";
  // The log is newest first. The save row is left out here and returns in the next query, which
  // makes six rows: five inserted above and one written by the assignment.
  EXPECT_EQ(actions, "管理员:reject Ann:submit 管理员:pass Ann:submit 管理员:assign ");
  EXPECT_EQ(dump_json(log.back()).rfind(R"({"id":1,"time":)", 0), 0u);
  EXPECT_EQ(h.ok("team_activity", {{"limit", 100}, {"withSaves", true}}).size(), 6u);

  auto members = h.ok("team_members");
  EXPECT_EQ(members[0]["assigned"], 2);
  EXPECT_EQ(members[0]["done"], 1);
  EXPECT_EQ(members[0]["rejected"], 1);

  auto stats = h.ok("team_stats", {{"from", 0}, {"to", 4102444800LL}});
  ASSERT_EQ(stats.size(), 4u);
  // Ann's rows lie at 1000, 1060 and 1200, so her active time is 60 + 140 = 200 seconds. Objects
  // is 0 although the log rows say 2, because the figure comes from stored annotations and these
  // images have none.
  EXPECT_EQ(dump_json(stats[1]),
            R"({"memberId":1,"name":"Ann","role":"annotator","assigned":2,"submitted":2,"objects":0,"passed":1,"rejected":1,"reviews":0,"activeSecs":200})");
  EXPECT_EQ(stats[0]["reviews"], 2);

  // The CSV: one row per person, no cell a spreadsheet would take for a formula.
  auto csv = p.home / "stats.csv";
  // The command returns the number of people, here the host and three members; the file has one
  // row more for the header.
  EXPECT_EQ(h.ok("team_export_csv", {{"from", 0}, {"to", 4102444800LL}, {"path", csv.string()}}), 4);
  auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), 5u);
  for (auto& r : rows) {
    ASSERT_EQ(r.size(), 10u);
    // A lone "-" (no pass rate) is text; anything longer starting with a sign would be a formula.
    for (auto& f : r) EXPECT_TRUE(f.size() < 2 || std::string("=+-@").find(f[0]) == std::string::npos) << f;
  }
  EXPECT_EQ(rows[1][0], "管理员");
  // Ann has one pass and one rejection, so her rate is 1 / 2. The next two rows show how names are
  // made harmless: an apostrophe goes before a leading equals sign, and a comma becomes a space.
  EXPECT_EQ(rows[2][7], "50.0%");
  EXPECT_EQ(rows[3][0], "'=cmd|' /C calc'!A0");
  EXPECT_EQ(rows[4][0], "Li Wei");
  EXPECT_EQ(h.error("team_export_csv", {{"from", 0}, {"to", 1}, {"path", (p.home / "no" / "s.csv").string()}}),
            "文件读写错误：No such file or directory (os error 2)");

  h.ok("set_language", {{"lang", "en"}});
  h.ok("team_export_csv", {{"from", 0}, {"to", 4102444800LL}, {"path", csv.string()}});
  rows = read_csv(csv);
  EXPECT_EQ(rows[0][9], "Working hours");
  EXPECT_EQ(rows[4][1], "Reviewer");
  // The switch back matters: the error texts expected below are Chinese.
  h.ok("set_language", {{"lang", "zh"}});

  // Disable, reset and delete through the commands; the host name follows the stored options.
  auto off = h.ok("team_update_member", {{"id", 1}, {"patch", {{"disabled", true}, {"other", 1}}}});
  EXPECT_EQ(off["disabled"], true);
  // Ann is disabled by now, so she is dropped from the list and nobody is left to assign to.
  EXPECT_EQ(h.error("team_assign", {{"options", {{"memberIds", json::array({1})}, {"scope", "todo"}}}}), "请选择要分配的成员");
  // Image 1 is labeled and stays with Ann; image 2 was sent back, counts as unfinished and is
  // released.
  EXPECT_EQ(h.ok("team_unassign", {{"memberId", 1}, {"onlyUnfinished", true}}), 1);
  EXPECT_TRUE(h.ok("team_delete_member", {{"id", 2}}).is_null());
  // Deleting a member who is already gone succeeds as well, so a repeated request does no harm.
  EXPECT_TRUE(h.ok("team_delete_member", {{"id", 2}}).is_null());
  EXPECT_EQ(p.value<int64_t>("SELECT COUNT(*) FROM images WHERE assignee = 2"), 0);
  // Id 2 is free again but is not handed out; the new member gets 4.
  EXPECT_EQ(h.ok("team_add_member", {{"name", "Dee"}, {"role", "annotator"}, {"password", "pass1234"}})["id"], 4);
  p.sql("INSERT INTO settings (key, value) VALUES ('share', '{\"hostName\":\"小王\"}')");
  log = h.ok("team_activity", {{"limit", 1}, {"memberId", 0}, {"withSaves", false}});
  EXPECT_EQ(log[0]["member"], "小王");
  // The filter goes by who acted: one save and two submissions by Ann. The host's verdicts on her
  // work carry her id as target and are not counted.
  EXPECT_EQ(h.ok("team_activity", {{"limit", 100}, {"memberId", 1}, {"withSaves", true}}).size(), 3u);
}

}  // namespace team_harness_test
