// The collaboration server as a browser member meets it: the real server that share_start opens
// in the harness, driven over 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "share_client.hpp"
#include "support/db.hpp"

namespace share_server_harness_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

const fs::path kPictures = fs::path(TAGLOOM_FIXTURES) / "dataset_export";

std::map<std::string, std::string> share_env(std::map<std::string, std::string> env) {
  env.try_emplace("TAGLOOM_TEST_SHARE_TIMEOUT_MS", "1500");
  // A sign-in delay far longer than any test, so "refused for now" never turns on the clock.
  env.try_emplace("TAGLOOM_TEST_SIGN_IN_DELAY_MS", "600000");
  return env;
}

// A shared detection project: images red (assigned to ann), green (unassigned), a TIFF and a
// file whose extension is "JPG"; members ann (annotator), rev (reviewer), off (disabled) and
// boss, whose stored role is "Admin".
struct SharedProject {
  TempDir home;
  Harness h;
  fs::path folder;
  support::Db db;
  uint16_t port = free_port();
  std::map<std::string, int64_t> id;
  std::map<std::string, int64_t> member;

  // `env` adds to (or replaces) the harness settings of every share test.
  explicit SharedProject(std::map<std::string, std::string> env = {}) : h(home.path(), share_env(std::move(env))) {
    folder = fs::path(h.ok("create_project", {{"parent", home.path().string()}, {"name", "Shared"}, {"task", "detect"}})["path"]
                          .get<std::string>());
    fs::create_directories(home / "pictures");
    fs::copy_file(kPictures / "red.png", home / "pictures" / "red.png");
    fs::copy_file(kPictures / "green.png", home / "pictures" / "green.png");
    write_file(home / "pictures" / "photo.JPG", jpeg_bytes(quadrants(16, 16, 3), 16, 16));
    TiffSpec tiff{};
    tiff.w = 8;
    tiff.h = 8;
    tiff.spp = 3;
    tiff.bps = 8;
    tiff.photometric = PHOTOMETRIC_RGB;
    tiff.samples = quadrants(8, 8, 3);
    write_file(home / "pictures" / "scan.tif", tiff_bytes(tiff, home / "scratch.tif"));
    json paths = json::array();
    for (auto n : {"red.png", "green.png", "photo.JPG", "scan.tif"}) paths.push_back((home / "pictures" / n).string());
    h.ok("import_images", {{"paths", paths}, {"copy", false}});
    json listed = h.ok("list_images", {{"offset", 0}, {"limit", 10}});
    for (auto& it : listed["items"]) id[it["name"]] = it["id"];
    for (auto [name, role] : {std::pair{"ann", "annotator"}, {"rev", "reviewer"}, {"off", "annotator"}, {"boss", "reviewer"}})
      member[name] = h.ok("team_add_member", {{"name", name}, {"role", role}, {"password", std::string("pw-") + name}})["id"];
    h.ok("team_update_member", {{"id", member["off"]}, {"patch", {{"disabled", true}}}});
    db = *support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
    sql("UPDATE members SET role = 'Admin' WHERE name = 'boss'");
    sql("UPDATE images SET assignee = " + std::to_string(member["ann"]) + " WHERE id = " + std::to_string(id["red.png"]));
    start();
  }
  void sql(const std::string& text) {
    auto r = db.exec_batch(text.c_str());
    if (!r) throw std::runtime_error(r.error().cause);
  }
  json start(json options = json::object()) {
    options["port"] = port;
    return h.ok("share_start", {{"options", options}});
  }
  std::string login(const std::string& name) {
    auto r = post_json(port, "/api/login", {{"name", name}, {"password", "pw-" + name}});
    if (r.status != 200) throw std::runtime_error("login of " + name + ": " + r.body);
    return r.j()["token"];
  }
  Reply call(const std::string& token, const std::string& cmd, const json& args = json::object()) {
    return post_json(port, "/api/call/" + cmd, args, token);
  }
  Reply get(const std::string& target) { return http(port, "GET", target); }
};

std::string q(const std::string& token) { return "?t=" + token; }


TEST(ShareServer, SignInTable) {
  SharedProject p;
  const std::string json_type = "application/json";
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int status;
    std::string error;  // JSON error text; empty for plain-text refusals and successes
  };
  std::vector<Case> cases = {
      {"spaced name", json_type, R"({"name":"  ann  ","password":"pw-ann"})", 200, ""},
      {"extra keys", "application/vnd.x+json; charset=utf-8", R"({"name":"ann","password":"pw-ann","x":1})", 200, ""},
      {"other letter case", json_type, R"({"name":"Ann","password":"pw-ann"})", 401, "名字或密码不对"},
      {"wrong password", json_type, R"({"name":"ann","password":"pw-ann "})", 401, "名字或密码不对"},
      {"unknown name", json_type, R"({"name":"nobody","password":"pw-ann"})", 401, "名字或密码不对"},
      {"disabled, wrong password", json_type, R"({"name":"off","password":"nope"})", 401, "名字或密码不对"},
      {"disabled, right password", json_type, R"({"name":"off","password":"pw-off"})", 401, "这个账号已被停用，请联系管理员"},
      {"plain text", "text/plain", R"({"name":"ann","password":"pw-ann"})", 415, ""},
      {"no content type", "", R"({"name":"ann","password":"pw-ann"})", 415, ""},
      {"not JSON", json_type, "{name", 400, ""},
      {"missing password", json_type, R"({"name":"ann"})", 422, ""},
      {"repeated key", json_type, R"({"name":"ann","name":"ann","password":"pw-ann"})", 422, ""},
      {"password not text", json_type, R"({"name":"ann","password":5})", 422, ""},
      // A name and a password need no more than a few KiB.
      {"body over 4 KiB", json_type, R"({"name":"ann","password":"pw-ann","x":")" + std::string(4096, 'x') + "\"}", 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h;
    if (!c.type.empty()) h.emplace_back("Content-Type", c.type);
    auto r = http(p.port, "POST", "/api/login", h, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    if (c.status == 200) {
      auto j = r.j();
      EXPECT_EQ(j["member"]["name"], "ann");
      EXPECT_EQ(j["token"].get<std::string>().size(), 48u);
      EXPECT_EQ(j["project"], (json{{"name", "Shared"}, {"task", "detect"}}));
      EXPECT_EQ(j["hostName"], "管理员");
    }
  }
  // Only the two sign-ins that went through left an activity row.
  EXPECT_EQ(*p.db.query_value<int64_t>("SELECT COUNT(*) FROM activity WHERE action = 'login'"), 2);

  // Two sign-ins, two tokens that both work; a logout ends only its own.
  std::string a = p.login("ann"), b = p.login("ann");
  EXPECT_NE(a, b);
  EXPECT_EQ(p.call(a, "whoami").status, 200);
  EXPECT_EQ(p.call(b, "whoami").status, 200);
  EXPECT_EQ(post_json(p.port, "/api/logout", json::object(), a).body, "{}");
  EXPECT_EQ(p.call(a, "whoami").error(), "登录已失效，请重新登录");
  EXPECT_EQ(p.call(b, "whoami").status, 200);
  // Logout needs nothing and refuses nothing.
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "bearer x"}}, Headers{{"Authorization", "Bearer"}}}) {
    auto r = http(p.port, "POST", "/api/logout", h, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
  }
  auto info = p.get("/api/info");
  EXPECT_EQ(info.j(), (json{{"app", "tagloom"}, {"project", "Shared"}, {"task", "detect"}, {"hostName", "管理员"}}));
}

// Guessing runs into the budget: after the free tries even the right password is refused, told to
// wait (not that it is wrong) whatever it was, and the host's activity log counts every try.
TEST(ShareServer, SignInBudgetTellsTheWaitAndIsRecorded) {
  SharedProject p;
  auto try_ = [&](const std::string& name, const std::string& password) {
    return post_json(p.port, "/api/login", {{"name", name}, {"password", password}});
  };
  auto same = [](const Reply& a, const Reply& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.headers.at("content-type"), b.headers.at("content-type"));
  };
  const Reply wrong = try_("ann", "guess-0");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "名字或密码不对");
  for (int i = 1; i < 5; ++i) same(try_("ann", "guess-" + std::to_string(i)), wrong);
  // The shared project's budget waits ten minutes after the free tries; a little of it has passed.
  auto told_to_wait = [](const Reply& r) {
    EXPECT_EQ(r.status, 401);
    std::smatch secs;
    const std::string told = r.error();
    ASSERT_TRUE(std::regex_match(told, secs, std::regex("尝试次数太多，请 (\\d+) 秒后再试"))) << told;
    EXPECT_GE(std::stoi(secs[1]), 590);
    EXPECT_LE(std::stoi(secs[1]), 600);
  };
  struct Case {
    const char* what;
    std::string name, password;
  };
  for (const auto& c : {Case{"right password, delayed", "ann", "pw-ann"}, Case{"wrong password, delayed", "ann", "x"},
                        Case{"unknown name", "nobody", "pw-ann"}, Case{"another member, same address", "rev", "pw-rev"}}) {
    SCOPED_TRACE(c.what);
    told_to_wait(try_(c.name, c.password));
  }
  EXPECT_EQ(*p.db.query_value<int64_t>("SELECT COUNT(*) FROM activity WHERE action = 'login'"), 0);

  // Rows are written after the reply: wait for them. Ann's rows count her seven tries (five
  // checked, two refused, one of them with her own password); rev's his one; nobody's none.
  auto tries = [&](const std::string& who) {
    return *p.db.query_value<int64_t>(
        "SELECT COALESCE(SUM(objects), 0) FROM activity WHERE action = 'login_failed' AND member_id = ?1", p.member[who]);
  };
  auto until = steady_clock::now() + std::chrono::seconds(20);
  while ((tries("ann") < 7 || tries("rev") < 1) && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(tries("ann"), 7);
  EXPECT_EQ(tries("rev"), 1);
  EXPECT_EQ(*p.db.query_value<int64_t>("SELECT COUNT(*) FROM activity WHERE action = 'login_failed'"),
            *p.db.query_value<int64_t>("SELECT COUNT(*) FROM activity WHERE action = 'login_failed' AND member_id IN (?1, ?2)",
                                       p.member["ann"], p.member["rev"]));
  // The host's activity list shows them under the member, with the sender.
  json rows = p.h.ok("team_activity", {{"limit", 50}, {"memberId", p.member["ann"]}, {"withSaves", false}});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["action"], "login_failed");
  EXPECT_EQ(rows[0]["member"], "ann");
  EXPECT_EQ(rows[0]["detail"], "127.0.0.1");

  // A new share starts with a fresh budget.
  p.h.ok("share_stop");
  p.start();
  EXPECT_EQ(try_("ann", "pw-ann").status, 200);
}

// Someone guessing at a member's name from one address holds back that address, not the
// member: her right password from a clean address gets in while the guessing goes on, and the
// host is shown that the name is under attack.
TEST(ShareServer, GuessingAtANameLeavesItsMemberIn) {
  SharedProject p;
  auto try_from = [&](const char* from, const std::string& password) {
    Conn c(p.port, from);
    c.send(request_text("POST", "/api/login", {{"Content-Type", "application/json"}},
                        dump_json(json{{"name", "ann"}, {"password", password}})));
    auto r = read_reply(c);
    return r ? r->status : 0;
  };
  size_t statuses = 0;
  for (auto& e : p.h.events()) statuses += e["event"] == "share-status";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(try_from("127.0.0.2", "guess-" + std::to_string(i)), 401) << i;
  EXPECT_EQ(try_from("127.0.0.2", "pw-ann"), 401);
  EXPECT_EQ(try_from("127.0.0.3", "pw-ann"), 200);
  EXPECT_EQ(try_from("127.0.0.3", "pw-ann"), 200);
  EXPECT_EQ(try_from("127.0.0.2", "pw-ann"), 401);
  // A sender that fails itself waits like the guesser.
  EXPECT_EQ(try_from("127.0.0.4", "typo"), 401);
  EXPECT_EQ(try_from("127.0.0.4", "pw-ann"), 401);

  auto held = p.h.ok("share_status")["signInHeld"];
  ASSERT_EQ(held.size(), 1u) << held;
  EXPECT_EQ(held[0]["memberId"], p.member["ann"]);
  EXPECT_EQ(held[0]["name"], "ann");
  EXPECT_EQ(held[0]["tries"], 12);  // every try but the two that got in
  EXPECT_LE(std::abs(held[0]["last"].get<int64_t>() - static_cast<int64_t>(std::time(nullptr))), 60);
  // The window heard of it as it happened.
  auto pushed = p.h.wait_event("share-status", statuses, 10000);
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["signInHeld"][0]["name"], "ann");
}

TEST(ShareServer, AuthorizationTable) {
  SharedProject p;
  std::string t = p.login("rev");
  struct Case {
    std::optional<std::string> header;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, 401, "请先登录"},
      {"bearer " + t, 401, "请先登录"},
      {"Bearer" + t, 401, "请先登录"},
      {"Bearer", 401, "登录已失效，请重新登录"},
      {"Bearer ", 401, "登录已失效，请重新登录"},
      {"Bearer x", 401, "登录已失效，请重新登录"},
      {"Bearer    " + t + "  \t", 200, ""},
      {"Bearer\t" + t, 401, "请先登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    Headers h;
    if (c.header) h.emplace_back("Authorization", *c.header);
    auto r = http(p.port, "POST", "/api/call/whoami", h, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.j()["member"]["role"], "reviewer");
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const std::string img = "/api/thumb/" + std::to_string(p.id["red.png"]);
  EXPECT_EQ(p.get(img).error(), "请先登录");
  EXPECT_EQ(p.get(img + "?t=").error(), "请先登录");
  EXPECT_EQ(p.get(img + "?t=" + t + "x").error(), "请先登录");
  EXPECT_EQ(p.get(img + "?t=" + t + "&t=" + t).status, 400);
  EXPECT_EQ(p.get(img + "?x=1&t=" + t).status, 200);
  // The screen rendition passes the same gate.
  const std::string screen = "/api/screen/" + std::to_string(p.id["red.png"]);
  EXPECT_EQ(p.get(screen).error(), "请先登录");
  EXPECT_EQ(p.get(screen + "?t=" + t).status, 200);

  // A restart ends every token.
  p.start();
  EXPECT_EQ(p.call(t, "whoami").error(), "登录已失效，请重新登录");
}

TEST(ShareServer, GateTable) {
  SharedProject p;
  std::map<std::string, std::string> tok = {{"annotator", p.login("ann")}, {"reviewer", p.login("rev")}};
  const auto red = p.id["red.png"], green = p.id["green.png"];
  const std::string kHostOnly = "这个功能只能在发起人的电脑上用", kNoAi = "发起人没有开放 AI 辅助",
                    kNoEdit = "发起人没有开放修改类别，请联系发起人", kNotYours = "这张图没有分给你";
  struct Case {
    std::string name;
    json args;
    bool allow_ai, edit_labels;
    std::string role;
    int status;
    std::string error;  // expected text for 400s; a prefix when it ends in "…"
  };
  std::vector<Case> cases = {
      {"Whoami", {}, true, true, "reviewer", 400, kHostOnly},
      {"delete_images", {}, true, true, "reviewer", 400, kHostOnly},
      {"x", {}, true, true, "reviewer", 400, kHostOnly},
      {"whoami", {}, true, true, "annotator", 200, ""},
      {"current_project", {}, true, true, "annotator", 200, ""},
      {"project_stats", {}, true, true, "annotator", 200, ""},
      {"my_stats", {}, true, true, "annotator", 200, ""},
      {"list_labels", {}, true, true, "annotator", 200, ""},
      {"keypoint_template", {}, true, true, "annotator", 200, ""},
      {"list_image_ids", {}, true, true, "annotator", 200, ""},
      {"list_image_ids", {{"status", "nope"}}, true, true, "reviewer", 400, "筛选条件不对"},
      {"add_label", {{"name", "cat"}, {"color", "#ff0000"}}, true, true, "annotator", 200, ""},
      {"add_label", {{"name", "cow"}, {"color", "red;background:url(http://x/)"}}, true, true, "annotator", 400,
       "类别颜色要写成 #rrggbb"},
      {"add_label", {{"name", "dog"}, {"color", "#00ff00"}}, true, false, "reviewer", 400, kNoEdit},
      {"update_label", {{"id", 1}}, true, false, "annotator", 400, kNoEdit},
      {"delete_label", {{"id", 1}}, true, true, "reviewer", 400, "删除类别会删掉它的全部标注，只有发起人能删"},
      {"image_info", {{"imageId", green}}, true, true, "annotator", 400, kNotYours},
      {"image_info", {{"imageId", red}}, true, true, "annotator", 200, ""},
      {"load_annotations", {{"imageId", 999}}, true, true, "annotator", 400, kNotYours},
      {"load_annotations", {{"imageId", -1}}, true, true, "reviewer", 400, "图片不存在：-1"},
      {"load_annotations", {{"imageId", 7.0}}, true, true, "reviewer", 400, "参数 imageId 不对：…"},
      {"load_annotations", {{"imageId", "7"}}, true, true, "reviewer", 400, "参数 imageId 不对：…"},
      {"load_annotations", json::parse(R"({"imageId": 9223372036854775808})"), true, true, "reviewer", 400,
       "参数 imageId 不对：…"},
      {"load_annotations", {}, true, true, "reviewer", 400, "参数 imageId 不对：…"},
      // The assignment comes before the annotations are read.
      {"save_annotations", {{"imageId", green}, {"annotations", 5}}, true, true, "annotator", 400, kNotYours},
      {"save_annotations", {{"imageId", red}, {"annotations", 5}}, true, true, "annotator", 400, "参数 annotations 不对：…"},
      // A label that does not exist is named as such, not as the database's constraint.
      {"save_annotations",
       {{"imageId", red}, {"annotations", json::parse(R"([{"labelId":999999,"type":"bbox","data":[1,2,3,4]}])")}}, true, true,
       "annotator", 400, "类别不存在"},
      {"set_image_status", {{"imageId", red}, {"status", "Skipped"}}, true, true, "annotator", 400, "不支持的状态：Skipped"},
      {"review_image", {{"imageId", red}, {"pass", 1}}, true, true, "reviewer", 400, "参数 pass 不对：…"},
      {"review_image", {{"imageId", red}, {"pass", true}}, true, true, "annotator", 400, "只有审核员能审核"},
      {"unlock_image", {}, true, true, "annotator", 200, ""},
      {"list_runs", {}, true, true, "annotator", 200, ""},
      {"list_runs", {}, false, true, "reviewer", 400, kNoAi},
      {"predict_image", {}, false, true, "reviewer", 400, kNoAi},
      {"sam_segment", {}, false, true, "annotator", 400, kNoAi},
      {"text_detect", {}, false, true, "annotator", 400, kNoAi},
      // An annotator's unassigned image is refused before runId is read.
      {"predict_image", {{"imageId", green}}, true, true, "annotator", 400, kNotYours},
      {"sam_segment", {{"imageId", red}, {"points", {{1, 2}}}}, true, true, "annotator", 400, "参数 points 不对：…"},
      // The rules: reading needs nothing; saving needs class editing (checked before the
      // arguments); the chat needs AI and the assignment of every image the list names.
      {"ai_rules", {}, false, false, "annotator", 200, ""},
      {"ai_save_rules", {{"classes", 5}}, false, false, "reviewer", 400, kNoEdit},
      {"ai_save_rules", {{"classes", {{{"name", "cat"}, {"id", 1.5}}}}}, false, true, "reviewer", 400, "参数 classes 不对：…"},
      {"ai_save_rules", {{"classes", json::array()}}, false, true, "annotator", 200, ""},
      {"ai_chat_rules", {{"messages", 5}}, false, true, "reviewer", 400, kNoAi},
      {"ai_chat_rules", {{"messages", {{{"role", "user"}}}}}, true, true, "reviewer", 400, "参数 messages 不对：…"},
      {"ai_chat_rules", {{"messages", {{{"role", "user"}, {"content", "a"}, {"imageId", green}}, {{"role", "user"}, {"content", "b"}, {"imageId", red}}}}},
       true, true, "annotator", 400, kNotYours},
      {"ai_chat_rules", {{"messages", {{{"role", "user"}, {"content", "b"}, {"imageId", red}}}}}, true, true, "annotator", 400,
       "还没有填澄眺 AI 的 API Key…"},
      {"ai_chat_rules", {{"messages", {{{"role", "user"}, {"content", "b"}, {"imageId", green}}}}}, true, true, "reviewer", 400,
       "还没有填澄眺 AI 的 API Key…"},
  };
  std::pair<bool, bool> current{true, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + dump_json(c.args) + " as " + c.role);
    if (current != std::pair{c.allow_ai, c.edit_labels}) {
      current = {c.allow_ai, c.edit_labels};
      p.start({{"allowAi", c.allow_ai}, {"membersEditLabels", c.edit_labels}});
      tok = {{"annotator", p.login("ann")}, {"reviewer", p.login("rev")}};
    }
    auto r = p.call(tok[c.role], c.name, c.args.is_null() ? json::object() : c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 400) continue;
    std::string e = r.error();
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(e.starts_with(c.error.substr(0, c.error.size() - 3))) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
}

TEST(ShareServer, RulesThroughTheShare) {
  SharedProject p;
  p.h.ok("add_label", {{"name", "cat"}, {"color", "#ff0000"}});
  auto tok = p.login("rev");
  p.h.events().clear();
  // The desktop's save while shared: one activity row by the host and one "labels" event.
  EXPECT_EQ(p.h.ok("ai_save_rules", {{"instructions", "只看猫"}, {"classes", {{{"name", "cat"}, {"description", "家猫"}}}}}),
            json(nullptr));
  auto st = p.db.prepare("SELECT member_id, action, detail FROM activity WHERE detail = '更新了识别规则'").value();
  int rows = 0;
  while (st.step().value()) {
    ++rows;
    EXPECT_EQ(st.col<int64_t>(0), 0);
    EXPECT_EQ(st.col<std::string>(1), "label");
  }
  EXPECT_EQ(rows, 1);
  int events = 0;
  for (auto& e : p.h.events())
    if (e["event"] == "share-event" && e["payload"]["kind"] == "labels") ++events;
  EXPECT_EQ(events, 1);

  // A member reads them, and may save them only while editing is open.
  auto r = p.call(tok, "ai_rules");
  ASSERT_EQ(r.status, 200) << r.body;
  json rules = r.j();
  EXPECT_EQ(rules["instructions"], "只看猫");
  ASSERT_EQ(rules["classes"].size(), 1u);
  EXPECT_EQ(rules["classes"][0]["description"], "家猫");
  EXPECT_EQ(rules["ruleSet"], "");
  p.start({{"membersEditLabels", false}});
  tok = p.login("rev");
  r = p.call(tok, "ai_save_rules", {{"instructions", "改了"}, {"classes", json::array()}});
  EXPECT_EQ(r.error(), "发起人没有开放修改类别，请联系发起人");
  EXPECT_EQ(p.h.ok("ai_rules")["instructions"], "只看猫");
}

TEST(ShareServer, RolesFailClosedAndRepliesKeepHostPaths) {
  SharedProject p;
  std::string boss = p.login("boss");
  auto me = p.call(boss, "whoami").j();
  EXPECT_EQ(me["member"]["role"], "annotator");
  EXPECT_EQ(p.call(boss, "list_image_ids").j(), json::array());
  EXPECT_EQ(p.call(boss, "load_annotations", {{"imageId", p.id["red.png"]}}).error(), "这张图没有分给你");
  EXPECT_EQ(p.get("/api/image/" + std::to_string(p.id["red.png"]) + q(boss)).status, 404);

  std::string rev = p.login("rev");
  auto project = p.call(rev, "current_project").j();
  EXPECT_EQ(project["path"], "share:Shared");
  // Nothing a member receives names the host's folders.
  fs::remove(p.home / "pictures" / "green.png");
  std::vector<std::string> bodies;
  for (auto cmd : {"whoami", "current_project", "my_stats", "list_runs", "project_stats"}) bodies.push_back(p.call(rev, cmd).body);
  bodies.push_back(p.call(rev, "load_annotations", {{"imageId", p.id["green.png"]}}).body);
  bodies.push_back(p.get("/api/image/" + std::to_string(p.id["green.png"]) + q(rev)).body);
  bodies.push_back(p.get("/api/thumb/" + std::to_string(p.id["green.png"]) + q(rev)).body);
  bodies.push_back(p.get("/api/info").body);
  for (const auto& b : bodies) {
    EXPECT_EQ(b.find(p.home.path().string()), std::string::npos) << b;
    EXPECT_EQ(b.find(p.folder.string()), std::string::npos) << b;
  }
}

TEST(ShareServer, ImagesAndThumbnails) {
  SharedProject p;
  std::string rev = p.login("rev"), ann = p.login("ann");
  auto image = [&](const std::string& kind, const std::string& name, const std::string& t) {
    return p.get("/api/" + kind + "/" + std::to_string(p.id[name]) + q(t));
  };
  struct Case {
    const char* name;
    const char* type;
    const char* magic;
  };
  for (auto c : {Case{"red.png", "image/png", "\x89PNG"}, Case{"photo.JPG", "image/jpeg", "\xff\xd8"},
                 Case{"scan.tif", "image/jpeg", "\xff\xd8"}}) {
    SCOPED_TRACE(c.name);
    auto r = image("image", c.name, rev);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.headers["cache-control"], "private, max-age=86400");
    EXPECT_TRUE(r.body.starts_with(c.magic));
  }
  // A thumbnail whose file went is made again.
  auto thumb = image("thumb", "red.png", ann);
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.headers["content-type"], "image/jpeg");
  for (auto& f : fs::directory_iterator(p.folder / ".cache" / "thumbs")) fs::remove(f.path());
  auto again = image("thumb", "red.png", ann);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, thumb.body);

  EXPECT_EQ(image("image", "green.png", ann).error(), "这张图没有分给你");
  EXPECT_EQ(p.get("/api/image/424242" + q(ann)).error(), "这张图没有分给你");
  EXPECT_EQ(p.get("/api/image/424242" + q(rev)).error(), "图片不存在：424242");
  EXPECT_EQ(p.get("/api/image/abc" + q(rev)).status, 400);
  EXPECT_EQ(p.get("/api/image/abc").status, 400);
  EXPECT_EQ(http(p.port, "POST", "/api/image/1" + q(rev)).status, 405);

  // The web client's files and the answer for paths without a route.
  auto page = p.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers["content-type"].find("text/html"), std::string::npos);
  EXPECT_EQ(p.get("/review?x=1").body, page.body);
  EXPECT_EQ(p.get("/api/nothing").error(), "没有这个接口");
  EXPECT_EQ(p.get("//api/nothing").error(), "没有这个接口");
  EXPECT_EQ(p.get("/API/x").status, 200);
}

// The development build's web client: with nothing embedded the server answers from the
// development folder, and a request path with ".." gets nothing even where the file exists.
TEST(ShareServer, DevelopmentBuildServesTheDevelopmentFolder) {
  TempDir dir;
  const fs::path dev = dir / "dist";
  fs::create_directories(dev);
  std::ofstream(dev / "index.html") << "<!doctype html><p>dev page</p>";
  std::ofstream(dev / "only-dev.js") << "export const dev = 1;";
  std::ofstream(dir / "secret.txt") << "secret";
  SharedProject p({{"TAGLOOM_TEST_DEV_FRONTEND", dev.string()}});

  auto page = p.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><p>dev page</p>");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
  auto script = p.get("/only-dev.js?v=1");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "export const dev = 1;");
  EXPECT_EQ(script.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(p.get("/review").body, page.body);
  for (const char* outside : {"/../secret.txt", "//../secret.txt", "/x/../../secret.txt"}) {
    SCOPED_TRACE(outside);
    auto r = p.get(outside);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "找不到页面");
  }
  EXPECT_EQ(p.get("/api/nothing").error(), "没有这个接口");
}

// Image requests learn who asks from what the session keeps; every change of the team, the
// assignment or the images holds from the very next request.
TEST(ShareServer, ImageRoutesFollowChangesAtOnce) {
  SharedProject p;
  std::string rev = p.login("rev"), ann = p.login("ann");
  std::string red = std::to_string(p.id["red.png"]), green = std::to_string(p.id["green.png"]);
  auto thumb = [&](const std::string& id, const std::string& t) { return p.get("/api/thumb/" + id + q(t)); };
  auto patch = [&](const std::string& who, const json& change) {
    return p.h.call("team_update_member", {{"id", p.member[who]}, {"patch", change}});
  };
  ASSERT_EQ(thumb(green, rev).status, 200);
  ASSERT_EQ(thumb(red, ann).status, 200);

  // Regenerated in place: the new bytes, not the old ones.
  for (auto& f : fs::directory_iterator(p.folder / ".cache" / "thumbs")) write_file(f.path(), "\xff\xd8 new bytes");
  EXPECT_EQ(thumb(red, ann).body, "\xff\xd8 new bytes");

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string id, token;
    int status;
    std::string error;
  };
  std::vector<Step> steps = {
      {"unassigned by another connection", [&] { p.sql("UPDATE images SET assignee = NULL WHERE id = " + red); }, red, ann,
       404, "这张图没有分给你"},
      {"image deleted", [&] { p.h.ok("delete_images", {{"scope", "ids"}, {"ids", {p.id["green.png"]}}}); }, green, rev, 404,
       "图片不存在：" + green},
      {"reviewer made annotator", [&] { patch("rev", {{"role", "annotator"}}); }, red, rev, 404, "这张图没有分给你"},
      {"and back", [&] { patch("rev", {{"role", "reviewer"}}); }, red, rev, 200, ""},
      // The password is refused after the role was written: the role still holds.
      {"refused half-way", [&] { EXPECT_TRUE(patch("rev", {{"role", "annotator"}, {"password", "x"}}).contains("error")); },
       red, rev, 404, "这张图没有分给你"},
      {"disabled", [&] { patch("ann", {{"disabled", true}}); }, red, ann, 401, "请先登录"},
      {"deleted", [&] { p.h.ok("team_delete_member", {{"id", p.member["rev"]}}); }, red, rev, 401, "请先登录"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto r = thumb(s.id, s.token);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.error.empty()) {
      EXPECT_EQ(r.error(), s.error);
    }
  }
}

// The server keeps only thumbnail files that have not changed for two seconds: waits until every
// one of the project's has stood that long.
bool thumbnails_settled(const fs::path& folder) {
  auto settled = [&] {
    for (auto& f : fs::directory_iterator(folder / ".cache" / "thumbs")) {
      struct stat st;
      if (::stat(f.path().c_str(), &st) != 0 || ::time(nullptr) - std::max(st.st_mtime, st.st_ctime) < 3) return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return settled();
}

// A thumbnail the server keeps in memory is answered without the blocking pool; sign-outs, team
// changes and assignments still hold from the very next request.
TEST(ShareServer, KeptThumbnailsFollowChangesAtOnce) {
  SharedProject p;
  std::string ann = p.login("ann"), ann2 = p.login("ann"), rev = p.login("rev");
  std::string red = std::to_string(p.id["red.png"]);
  auto thumb = [&](const std::string& t) { return p.get("/api/thumb/" + red + q(t)); };
  ASSERT_TRUE(thumbnails_settled(p.folder));
  auto first = thumb(ann);  // loads the member and keeps the file
  ASSERT_EQ(first.status, 200);
  auto kept = thumb(ann);
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, first.body);
  EXPECT_EQ(kept.headers["content-type"], "image/jpeg");
  EXPECT_EQ(kept.headers["cache-control"], "private, max-age=86400");
  ASSERT_EQ(thumb(rev).status, 200);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string token;
    int status;
    std::string error;
  };
  auto patch = [&](const std::string& who, const json& change) {
    return p.h.call("team_update_member", {{"id", p.member[who]}, {"patch", change}});
  };
  std::vector<Step> steps = {
      {"signed out", [&] { EXPECT_EQ(post_json(p.port, "/api/logout", json::object(), ann).status, 200); }, ann, 401,
       "请先登录"},
      {"the other sign-in still works", [] {}, ann2, 200, ""},
      {"unassigned by another connection", [&] { p.sql("UPDATE images SET assignee = NULL WHERE id = " + red); }, ann2,
       404, "这张图没有分给你"},
      {"assigned again", [&] { p.sql("UPDATE images SET assignee = " + std::to_string(p.member["ann"]) + " WHERE id = " + red); },
       ann2, 200, ""},
      {"reviewer made annotator", [&] { patch("rev", {{"role", "annotator"}}); }, rev, 404, "这张图没有分给你"},
      {"disabled", [&] { patch("ann", {{"disabled", true}}); }, ann2, 401, "请先登录"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto r = thumb(s.token);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.error.empty()) {
      EXPECT_EQ(r.error(), s.error);
    }
  }
}

// A member's grid asks on one kept-alive connection with the same token again and again: the
// kept replies carry exactly the head the routed ones do, and sign-outs, team changes and
// assignments still hold from the next request on that connection.
TEST(ShareServer, KeptThumbnailsOnOneConnection) {
  SharedProject p;
  std::string ann = p.login("ann"), ann2 = p.login("ann"), rev = p.login("rev");
  std::string red = std::to_string(p.id["red.png"]);
  ASSERT_EQ(p.get("/api/thumb/" + red + q(ann)).status, 200);  // makes the thumbnail
  ASSERT_TRUE(thumbnails_settled(p.folder));

  Conn c(p.port);
  // The head as sent, then the reply read off the connection.
  auto ask = [&](const std::string& target, std::string* head = nullptr) {
    c.send(request_text("GET", target, {}, ""));
    size_t end;
    while ((end = c.buffer().find("\r\n\r\n")) == std::string::npos)
      if (!c.fill(10000)) throw std::runtime_error("no reply to " + target);
    if (head) *head = c.buffer().substr(0, end + 4);
    auto r = read_reply(c);
    if (!r) throw std::runtime_error("no reply to " + target);
    return *r;
  };
  // The reviewer is not kept yet: its first reply is routed, reading the file into the cache;
  // the second is answered from what is kept.
  std::string routed, kept;
  auto first = ask("/api/thumb/" + red + q(rev), &routed);
  ASSERT_EQ(first.status, 200);
  auto second = ask("/api/thumb/" + red + q(rev), &kept);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(kept, routed);
  EXPECT_EQ(second.body, first.body);
  EXPECT_NE(kept.find("\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"), std::string::npos);
  // Forms of the id and query the kept path leaves to the route answer as the route does.
  for (std::string id : {"%30" + red, "+" + red, "0" + red}) EXPECT_EQ(ask("/api/thumb/" + id + q(rev)).body, first.body) << id;
  EXPECT_EQ(ask("/api/thumb/" + red + "/x" + q(rev)).error(), "没有这个接口");
  EXPECT_EQ(ask("/api/thumb/" + red + q(rev) + "&t=" + rev).status, 400);
  EXPECT_EQ(ask("/api/thumb/" + red).error(), "请先登录");

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string token;
    int status;
  };
  auto patch = [&](const std::string& who, const json& change) {
    return p.h.call("team_update_member", {{"id", p.member[who]}, {"patch", change}});
  };
  std::vector<Step> steps = {
      {"kept", [] {}, ann, 200},
      {"again", [] {}, ann, 200},
      {"signed out", [&] { EXPECT_EQ(post_json(p.port, "/api/logout", json::object(), ann).status, 200); }, ann, 401},
      {"the other sign-in still works", [] {}, ann2, 200},
      {"unassigned by another connection", [&] { p.sql("UPDATE images SET assignee = NULL WHERE id = " + red); }, ann2, 404},
      {"assigned again", [&] { p.sql("UPDATE images SET assignee = " + std::to_string(p.member["ann"]) + " WHERE id = " + red); },
       ann2, 200},
      {"reviewer made annotator", [&] { patch("rev", {{"role", "annotator"}}); }, rev, 404},
      {"disabled", [&] { patch("ann", {{"disabled", true}}); }, ann2, 401},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto r = ask("/api/thumb/" + red + q(s.token));
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 200) {
      EXPECT_EQ(r.body, first.body);
    }
  }
}

TEST(ShareServer, SocketSnapshotPresenceAndViews) {
  SharedProject p;
  std::string ann = p.login("ann"), rev = p.login("rev");
  EXPECT_EQ(WsClient(p.port, "/api/ws").reply.error(), "请先登录");
  EXPECT_EQ(WsClient(p.port, "/api/ws?t=nope").reply.error(), "请先登录");
  EXPECT_EQ(http(p.port, "GET", "/api/ws" + q(ann)).status, 400);

  WsClient a(p.port, "/api/ws" + q(ann));
  ASSERT_TRUE(a.open()) << a.reply.body;
  auto snap = a.next_event();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["kind"], "presence");
  ASSERT_EQ((*snap)["online"].size(), 1u);
  EXPECT_EQ((*snap)["online"][0]["name"], "ann");
  auto own = a.next_event();
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["kind"], "presence");

  WsClient b(p.port, "/api/ws" + q(rev));
  ASSERT_TRUE(b.open());
  auto joined = a.next_event();
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["online"].size(), 2u);

  // Views: a change broadcasts presence; the same image again, a ping or junk do not.
  ASSERT_TRUE(b.next_event());  // its snapshot
  ASSERT_TRUE(b.next_event());  // its own arrival
  a.send_text(R"({"type":"view","imageId":)" + std::to_string(p.id["red.png"]) + "}");
  auto viewed = b.next_event();
  ASSERT_TRUE(viewed);
  bool found = false;
  for (auto& e : (*viewed)["online"])
    if (e["name"] == "ann") found = e["imageId"] == p.id["red.png"];
  EXPECT_TRUE(found) << dump_json(*viewed);
  for (auto junk : {R"({"type":"view","imageId":)" + std::to_string(p.id["red.png"]) + "}", std::string(R"({"type":"ping"})"),
                    std::string(R"({"type":"Ping"})"), std::string("[1]"), std::string("not json")})
    a.send_text(junk);
  // A lock taken over the gate reaches the other socket; nothing from the junk came before it.
  ASSERT_EQ(p.call(ann, "lock_image", {{"imageId", p.id["red.png"]}}).status, 200);
  auto next = b.next_event();
  if (next && (*next)["kind"] == "presence") next = b.next_event();  // the lock's own presence touch
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["kind"], "lock") << dump_json(*next);
  EXPECT_EQ((*next)["holder"], "ann");
}

TEST(ShareServer, KickClosesEvenAStalledReader) {
  SharedProject p;
  std::string ann = p.login("ann");
  WsClient a(p.port, "/api/ws" + q(ann));
  ASSERT_TRUE(a.open());
  // Shrink the receive window so queued events cannot all hide in kernel buffers.
  int small = 4096;
  ::setsockopt(a.conn().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string rev = p.login("rev");
  for (int i = 0; i < 300; ++i) p.call(rev, "add_label", {{"name", "label " + std::to_string(i) + std::string(400, 'x')}, {"color", "#112233"}});
  auto started = steady_clock::now();
  p.h.ok("team_update_member", {{"id", p.member["ann"]}, {"patch", {{"disabled", true}}}});
  EXPECT_TRUE(a.conn().closed_within(3000));
  EXPECT_LT(steady_clock::now() - started, milliseconds(1500));
  // Nobody else was held up.
  EXPECT_EQ(p.call(rev, "project_stats").status, 200);
}

// The browser signs out on its own "kick", so a kicked socket forwards it before closing, every
// time: the socket usually notices the ended token before it reads the event.
TEST(ShareServer, KickReachesTheMemberBeforeTheClose) {
  SharedProject p;
  for (int round = 0; round < 5; ++round) {
    std::string ann = p.login("ann");
    WsClient a(p.port, "/api/ws" + q(ann));
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(a.next_event());  // the snapshot
    p.h.ok("team_update_member", {{"id", p.member["ann"]}, {"patch", {{"disabled", true}}}});
    std::vector<std::string> kinds;
    bool kicked = false;
    while (auto e = a.next_event(3000)) {
      kinds.push_back((*e)["kind"].get<std::string>());
      if ((*e)["kind"] == "kick") kicked = (*e)["memberId"] == p.member["ann"];
    }
    EXPECT_TRUE(kicked) << round << ": " << dump_json(json(kinds));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "kick"), 1) << dump_json(json(kinds));
    EXPECT_TRUE(a.conn().closed_within(3000));
    p.h.ok("team_update_member", {{"id", p.member["ann"]}, {"patch", {{"disabled", false}}}});
  }
}

TEST(ShareServer, StopSendsClosedLastAndFreesThePort) {
  SharedProject p;
  std::string rev = p.login("rev");
  WsClient a(p.port, "/api/ws" + q(rev));
  ASSERT_TRUE(a.open());
  p.h.ok("close_project");
  std::optional<json> last;
  while (auto e = a.next_event(3000)) last = e;
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["kind"], "closed");
  EXPECT_TRUE(a.conn().closed_within(3000));
  EXPECT_TRUE(port_free(p.port));
  // A restart on the same port binds at once, and the old token is gone.
  p.h.ok("open_project", {{"path", p.folder.string()}});
  p.start();
  EXPECT_EQ(p.call(rev, "whoami").error(), "登录已失效，请重新登录");
}

// Quitting with members connected: their sockets still get "closed", and the program ends
// cleanly, its share threads waited for rather than left running while main's objects go.
TEST(ShareServer, QuittingTellsTheMembersAndEndsCleanly) {
  SharedProject p;
  std::string ann = p.login("ann"), rev = p.login("rev");
  WsClient a(p.port, "/api/ws" + q(ann)), b(p.port, "/api/ws" + q(rev));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  EXPECT_EQ(p.h.close(), 0);
  for (auto* c : {&a, &b}) {
    std::optional<json> last;
    while (auto e = c->next_event(3000)) last = e;
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["kind"], "closed");
  }
}

TEST(ShareServer, SlowHeadersAreCutAndHoldUpNobody) {
  SharedProject p;
  Conn slow(p.port);
  auto started = steady_clock::now();
  const std::string head = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a');
  bool cut = false;
  for (char c : head) {
    try {
      slow.send(std::string(1, c));
    } catch (...) {
      cut = true;
      break;
    }
    // Meanwhile others are served at once.
    if (c == 'H') {
      EXPECT_EQ(p.get("/api/info").status, 200);
    }
    if (slow.closed_within(100)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  auto took = steady_clock::now() - started;
  EXPECT_GT(took, milliseconds(1200));
  EXPECT_LT(took, milliseconds(4000));
}

// A half-sent request, as a flood holds it open.
std::unique_ptr<Conn> half_sent(uint16_t port, const char* from) {
  auto c = std::make_unique<Conn>(port, from);
  c->send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
  return c;
}

bool answers_from(uint16_t port, const char* from, const std::string& target, int status) {
  Conn c(port, from);
  c.send(request_text("GET", target, {}, ""));
  auto r = read_reply(c);
  return r && r->status == status;
}

// At its cap an address's longest waiting connection gives way, so a member behind the same
// address (a NAT, the same machine) still gets in; only when all of its places are busy is a
// newcomer refused.
TEST(ShareServer, AnAddressAtItsCapLetsItsLongestWaitingGo) {
  SharedProject p({{"TAGLOOM_TEST_SHARE_TIMEOUT_MS", "20000"}, {"TAGLOOM_TEST_SHARE_CAPS", "100,4"}});
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(half_sent(p.port, "127.0.0.2"));
    // Each is in the table before the next, so their order is known.
    std::this_thread::sleep_for(milliseconds(50));
  }
  // A member behind the flood's address gets in; the oldest half-sent one made room.
  Conn member(p.port, "127.0.0.2");
  member.send(request_text("GET", "/api/info", {}, ""));
  auto r = read_reply(member);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(held[0]->closed_within(10000));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(held[i]->closed_within(50)) << i;
  EXPECT_TRUE(answers_from(p.port, "127.0.0.3", "/api/info", 200));
  // One that never finished its head goes before one kept alive between requests, however long
  // that one has waited.
  held[1]->send("\r\n\r\n");
  r = read_reply(*held[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(answers_from(p.port, "127.0.0.2", "/api/info", 200));
  EXPECT_TRUE(held[2]->closed_within(10000));
  EXPECT_FALSE(held[1]->closed_within(50));
  EXPECT_FALSE(member.closed_within(50));
  held.clear();

  // Sockets never give way: an address whose four places are live sockets refuses a fifth, unanswered.
  std::string ann = p.login("ann");
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<WsClient> ws;
    for (auto until = steady_clock::now() + std::chrono::seconds(10); !(ws && ws->open()) && steady_clock::now() < until;) {
      // The places of the closed connections above come back as their coroutines end.
      try {
        ws = std::make_unique<WsClient>(p.port, "/api/ws" + q(ann), "127.0.0.2");
      } catch (const std::exception&) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    ASSERT_TRUE(ws && ws->open()) << i;
    ASSERT_TRUE(ws->next_event());
    sockets.push_back(std::move(ws));
  }
  Conn over(p.port, "127.0.0.2");
  EXPECT_TRUE(over.closed_within(10000));
  EXPECT_TRUE(over.buffer().empty());
  for (auto& ws : sockets) EXPECT_FALSE(ws->conn().closed_within(50));
}

TEST(ShareServer, AtTheConnectionCapAMembersThumbnailStillAnswers) {
  SharedProject p({{"TAGLOOM_TEST_SHARE_TIMEOUT_MS", "20000"}, {"TAGLOOM_TEST_SHARE_CAPS", "8,64"}});
  std::string ann = p.login("ann");
  WsClient live(p.port, "/api/ws" + q(ann));
  ASSERT_TRUE(live.open());
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 12; ++i) flood.push_back(half_sent(p.port, i % 2 ? "127.0.0.4" : "127.0.0.5"));
  std::string thumb = "/api/thumb/" + std::to_string(p.id["red.png"]) + q(ann);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers_from(p.port, "127.0.0.1", thumb, 200)) << i;
  // Half-sent requests gave way (at least the five beyond the seven places the socket leaves);
  // the member's socket did not.
  size_t gone = 0;
  for (auto until = steady_clock::now() + std::chrono::seconds(10); gone < 5 && steady_clock::now() < until;) {
    gone = 0;
    for (auto& c : flood) gone += c->eof() || c->closed_within(50);
  }
  EXPECT_GE(gone, 5u);
  ASSERT_EQ(p.call(ann, "lock_image", {{"imageId", p.id["red.png"]}}).status, 200);
  std::optional<json> e;
  while ((e = live.next_event()) && (*e)["kind"] != "lock") {
  }
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["holder"], "ann");
}

TEST(ShareServer, AnOversizedSocketMessageClosesThatSocketOnly) {
  SharedProject p;
  std::string ann = p.login("ann"), rev = p.login("rev");
  WsClient big(p.port, "/api/ws" + q(ann)), other(p.port, "/api/ws" + q(ann)), watcher(p.port, "/api/ws" + q(rev));
  ASSERT_TRUE(big.open() && other.open() && watcher.open());
  big.send_text(std::string(1 << 20, ' '));
  EXPECT_TRUE(big.conn().closed_within(10000));
  // Ann is still online through her other socket, and it still works.
  other.send_text(R"({"type":"view","imageId":)" + std::to_string(p.id["red.png"]) + "}");
  bool seen = false;
  while (auto e = watcher.next_event()) {
    if ((*e)["kind"] != "presence") continue;
    for (auto& m : (*e)["online"])
      if (m["name"] == "ann" && m["imageId"] == p.id["red.png"]) seen = true;
    if (seen) break;
  }
  EXPECT_TRUE(seen);
}

// One masked client frame with an empty payload.
std::string empty_frame(unsigned char op, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  f.push_back(static_cast<char>(0x80));
  f += "mask";
  return f;
}

// A message that never ends and a flood of pings each end their own socket; a member's ordinary
// socket beside them goes on.
TEST(ShareServer, EndlessFragmentsAndPingFloodsCloseTheirSocket) {
  SharedProject p;
  std::string ann = p.login("ann");
  WsClient endless(p.port, "/api/ws" + q(ann)), pings(p.port, "/api/ws" + q(ann)), fine(p.port, "/api/ws" + q(ann));
  ASSERT_TRUE(endless.open() && pings.open() && fine.open());
  ASSERT_TRUE(fine.next_event());  // its snapshot
  std::string fragments = empty_frame(0x1, false);
  for (int i = 0; i < 500; ++i) fragments += empty_frame(0x0, false);
  endless.conn().send(fragments);
  std::string flood;
  for (int i = 0; i < 500; ++i) flood += empty_frame(0x9, true);
  try {
    pings.conn().send(flood);
  } catch (const std::exception&) {
    // closed while the flood was still going out
  }
  EXPECT_TRUE(endless.conn().closed_within(10000));
  EXPECT_TRUE(pings.conn().closed_within(10000));
  // A member that answers pings and sends its views now and then stays.
  fine.send_text(R"({"type":"view","imageId":)" + std::to_string(p.id["red.png"]) + "}");
  std::optional<json> e;
  while ((e = fine.next_event()) && (*e)["kind"] != "presence") {
  }
  ASSERT_TRUE(e);
  EXPECT_FALSE(fine.conn().closed_within(200));
}

// Caps of two sockets per token and three per member: a new one beyond ends the oldest. Only a
// member's arrival is broadcast, not each of its sockets.
TEST(ShareServer, SocketsPerTokenAndMemberAreCapped) {
  SharedProject p(std::map<std::string, std::string>{{"TAGLOOM_TEST_SHARE_CAPS", "0,0,2,3"}});
  std::string rev = p.login("rev");
  WsClient watcher(p.port, "/api/ws" + q(rev));
  ASSERT_TRUE(watcher.open());
  ASSERT_TRUE(watcher.next_event());  // its snapshot
  ASSERT_TRUE(watcher.next_event());  // its own arrival
  std::string t1 = p.login("ann"), t2 = p.login("ann");
  std::vector<std::unique_ptr<WsClient>> s;
  auto open = [&](const std::string& token) {
    s.push_back(std::make_unique<WsClient>(p.port, "/api/ws" + q(token)));
    ASSERT_TRUE(s.back()->open());
    ASSERT_TRUE(s.back()->next_event());  // its snapshot: the socket runs
  };
  open(t1);
  open(t1);
  open(t1);
  EXPECT_TRUE(s[0]->conn().closed_within(10000));
  open(t2);
  open(t2);  // ann's fourth live socket: her oldest (s[1]) goes
  EXPECT_TRUE(s[1]->conn().closed_within(10000));
  for (size_t i = 2; i < s.size(); ++i) {
    s[i]->send_text(R"({"type":"ping"})");
    EXPECT_FALSE(s[i]->conn().closed_within(200)) << i;
  }
  // The watcher heard of ann's sockets once, when she arrived (with no image open); what comes
  // next is the lock and the presence of the image it opened.
  ASSERT_EQ(p.call(t2, "lock_image", {{"imageId", p.id["red.png"]}}).status, 200);
  int arrivals = 0;
  bool locked = false;
  while (auto e = watcher.next_event()) {
    if ((*e)["kind"] == "lock") locked = true;
    if ((*e)["kind"] == "presence")
      for (auto& m : (*e)["online"]) arrivals += m["name"] == "ann" && m["imageId"].is_null();
    if (locked) break;
  }
  EXPECT_TRUE(locked);
  EXPECT_EQ(arrivals, 1);
}

TEST(ShareServer, ViewsAreCoalescedPerSocket) {
  SharedProject p;
  std::string ann = p.login("ann"), rev = p.login("rev");
  WsClient a(p.port, "/api/ws" + q(ann)), watcher(p.port, "/api/ws" + q(rev));
  ASSERT_TRUE(a.open() && watcher.open());
  int64_t red = p.id["red.png"], green = p.id["green.png"];
  for (int i = 0; i < 60; ++i) a.send_text(R"({"type":"view","imageId":)" + std::to_string(i % 2 ? green : red) + "}");
  // The last view wins, after far fewer broadcasts than views.
  int presences = 0;
  bool last = false;
  while (!last) {
    auto e = watcher.next_event(10000);
    ASSERT_TRUE(e);
    if ((*e)["kind"] != "presence") continue;
    ++presences;
    for (auto& m : (*e)["online"])
      if (m["name"] == "ann") last = m["imageId"] == green;
  }
  EXPECT_LT(presences, 20);
}

TEST(ShareServer, EveryRouteKindIsProtectedAndChecksTheHost) {
  SharedProject p;
  std::string rev = p.login("rev");
  std::string id = std::to_string(p.id["red.png"]);
  const Headers bearer = {{"Authorization", "Bearer " + rev}, {"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    const char* cache;  // Cache-Control expected; "" for none
    bool page;          // the member page's policy
  };
  std::vector<Case> cases = {
      {"info", "GET", "/api/info", {}, "", 200, "no-store", false},
      {"sign-in", "POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"name":"rev","password":"pw-rev"})", 200,
       "no-store", false},
      {"call", "POST", "/api/call/whoami", bearer, "{}", 200, "no-store", false},
      {"call refused", "POST", "/api/call/whoami", {}, "{}", 401, "no-store", false},
      {"logout", "POST", "/api/logout", {}, "", 200, "no-store", false},
      {"image", "GET", "/api/image/" + id + q(rev), {}, "", 200, "private, max-age=86400", false},
      {"thumbnail", "GET", "/api/thumb/" + id + q(rev), {}, "", 200, "private, max-age=86400", false},
      {"image refused", "GET", "/api/thumb/" + id + "?t=nope", {}, "", 401, "no-store", false},
      {"socket refused", "GET", "/api/ws?t=nope",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       "", 401, "no-store", false},
      {"no such interface", "GET", "/api/nothing", {}, "", 404, "no-store", false},
      {"wrong method", "DELETE", "/api/info", {}, "", 405, "no-store", false},
      {"member page", "GET", "/", {}, "", 200, "", true},
      {"client route", "GET", "/review", {}, "", 200, "", true},
  };
  auto check = [](const Reply& r, const Case& c) {
    EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "", "nosniff");
    EXPECT_EQ(r.headers.count("referrer-policy") ? r.headers.at("referrer-policy") : "", "no-referrer");
    std::string csp = r.headers.count("content-security-policy") ? r.headers.at("content-security-policy") : "";
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    if (c.page) {
      EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
      EXPECT_NE(csp.find("img-src 'self' data:"), std::string::npos) << csp;
      // The page carries the same rules itself, for the road through a relay that drops headers.
      EXPECT_NE(r.body.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
      EXPECT_NE(r.body.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; img-src 'self' data:"),
                std::string::npos);
    } else {
      EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    }
    EXPECT_EQ(r.headers.count("cache-control") ? r.headers.at("cache-control") : "", c.cache);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = http(p.port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    check(r, c);
    // Names this machine is not known by are refused before the route; its own are served.
    for (const char* host : {"evil.example", "evil.example:8765", "127.0.0.1.evil.example", ""}) {
      Headers h = c.headers;
      h.emplace_back("Host", host);
      auto bad = http(p.port, c.method, c.target, h, c.body);
      EXPECT_EQ(bad.status, 400) << host;
      EXPECT_EQ(bad.headers.count("x-content-type-options"), 1u) << host;
    }
    for (const char* host : {"localhost", "LOCALHOST:1", "[::1]:8765", "192.168.1.20:8765"}) {
      Headers h = c.headers;
      h.emplace_back("Host", host);
      EXPECT_EQ(http(p.port, c.method, c.target, h, c.body).status, c.status) << host;
    }
  }
  // No Host at all.
  Conn bare(p.port);
  bare.send("GET /api/info HTTP/1.1\r\n\r\n");
  auto r = read_reply(bare);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// Requests the server cannot read one way only are refused, not read in the way that suits the
// sender; refusals get an answer instead of a silent close.
TEST(ShareServer, AmbiguousRequestsAreRefused) {
  SharedProject p;
  const std::string rev = p.login("rev");
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string bearer = "Authorization: Bearer " + rev + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string error;  // JSON error text, when the route answered
  };
  const std::vector<Case> cases = {
      {"an unknown transfer coding", "POST /api/call/whoami" + head + bearer + "Transfer-Encoding: gzip\r\n\r\n", 400, ""},
      {"a coding besides chunked",
       "POST /api/call/whoami" + head + bearer + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, ""},
      {"chunked is read", "POST /api/call/whoami" + head + bearer + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       200, ""},
      {"a token only in the trailer",
       "POST /api/call/whoami" + head + "Transfer-Encoding: chunked\r\nTrailer: Authorization\r\n\r\n2\r\n{}\r\n0\r\n" + bearer +
           "\r\n",
       401, "请先登录"},
      {"a bad chunk size", "POST /api/call/whoami" + head + bearer + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400, ""},
      {"two hosts", "GET /api/info" + head + "Host: 127.0.0.1\r\n\r\n", 400, ""},
      {"two hosts, the second foreign", "GET /api/info" + head + "Host: evil.example\r\n\r\n", 400, ""},
      {"TRACE", "TRACE /" + head + "\r\n", 405, ""},
      {"CONNECT", "CONNECT 127.0.0.1:80" + head + "\r\n", 405, ""},
      {"arguments with a repeated key",
       "POST /api/call/project_stats" + head + bearer + "Content-Length: 13\r\n\r\n{\"a\":1,\"a\":2}", 400, "请求内容不对"},
      {"arguments that are not JSON", "POST /api/call/project_stats" + head + bearer + "Content-Length: 5\r\n\r\n{name", 400,
       "请求内容不对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(p.port);
    conn.send(c.request);
    auto reply = read_reply(conn, 5000);
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (!c.error.empty()) {
      EXPECT_EQ(reply->error(), c.error);
    }
  }
}

}  // namespace

}  // namespace share_server_harness_test
