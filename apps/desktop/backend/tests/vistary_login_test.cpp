/*
 * Runs the device login, the logout, the account lookup and the custom model calls against a fake
 * platform on this machine. A test stores an address and a key in the settings of a fake runtime,
 * scripts the reply to a route, makes the call, and then compares the result, the request the fake
 * logged and what the settings hold afterwards. The log grows from call to call, so it is cleared
 * wherever a test counts requests or reads the first one. In several tables an expected text that
 * begins with "!" stands for an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fake_platform.hpp"
#include "free_port.hpp"
#include "lib/settings.hpp"
#include "support/fs_util.hpp"
#include "version.hpp"
#include "vistary/login.hpp"
#include "vistary/models.hpp"
#include "vistary/platform.hpp"

namespace vistary_login_test {

using namespace tagloom;
namespace fs = std::filesystem;
using testkit::FakePlatform;

namespace {
// Replaces the stored settings. The mirror is set as well, so that a test can see whether a login
// leaves the other settings alone.
void write_settings(runtime::Runtime& rt, const std::string& url, std::optional<std::string> key) {
  lib::Settings s;
  s.ai_url = url;
  s.ai_key = std::move(key);
  s.mirror = "official";
  ASSERT_TRUE(lib::store_settings(rt, s));
}

// The lines xdg-open was called with, waiting a while for the first (it runs detached).
std::vector<json> opened(const fs::path& tool, size_t want) {
  // At the deadline the calls found so far are returned, so a tool that was not started fails the
  // caller's count instead of hanging the test. More calls than wanted are returned too, and the
  // same count catches them.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto calls = testkit::FakeRuntime::calls(tool);
    if (calls.size() >= want || std::chrono::steady_clock::now() > until) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

TEST(VistaryLogin, StartReplies) {
  testkit::FakeRuntime fr;
  auto xdg = fr.install_tool("xdg-open");
  FakePlatform fake;
  write_settings(fr.rt, fake.base() + "/", "stored-key");
  json good = {{"deviceCode", "d1"}, {"userCode", "U-1"}, {"verifyUrl", "https://verify.example/x"}};
  // Gives the good reply with the members of extra added or replaced, so that a case spells out
  // just what differs.
  auto with = [&](json extra) {
    json j = good;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  struct Case {
    std::string name;
    json reply;
    std::string error;  // "" = success
    uint64_t expires = 0, interval = 0;
  };
  // An interval of 0 is raised to 1, and one that is negative or not whole becomes 3. A lifetime
  // that is missing or is a text becomes 600, while a given 0 stays 0. The required texts are
  // checked starting with deviceCode, which is why an array, having none of them, is reported as
  // lacking that one. A userCode that is a number counts as missing.
  std::vector<Case> cases = {
      {"interval 0, no expiresIn", {{"json", with({{"interval", 0}})}}, "", 600, 1},
      {"interval 2.5", {{"json", with({{"interval", 2.5}, {"expiresIn", 0}})}}, "", 0, 3},
      {"interval -1", {{"json", with({{"interval", -1}, {"expiresIn", 90}})}}, "", 90, 3},
      {"interval 7", {{"json", with({{"interval", 7}, {"expiresIn", "600"}})}}, "", 600, 7},
      {"userCode a number", {{"json", with({{"userCode", 1234}})}}, "澄眺平台返回的登录信息缺少 userCode"},
      {"no verifyUrl", {{"json", {{"deviceCode", "d"}, {"userCode", "u"}}}}, "澄眺平台返回的登录信息缺少 verifyUrl"},
      {"an array", {{"json", json::array()}}, "澄眺平台返回的登录信息缺少 deviceCode"},
      {"429", {{"status", 429}, {"json", {{"message", "x"}}}}, "登录请求太频繁了，请过 10 分钟再试"},
      {"404", {{"status", 404}},
       "澄眺平台还不支持在 Tagloom 里登录（平台升级后就能用）。现在请先到澄眺控制台创建 API Key，在下面的「手动填 API Key」里填"},
      {"500", {{"status", 500}, {"json", {{"message", "坏了"}}}}, "澄眺 AI 返回错误（500）：坏了"},
      {"not JSON", {{"body", "<html>"}}, "澄眺 AI 返回的不是 JSON，请检查设置里的地址"},
  };
  size_t successes = 0;
  for (auto& c : cases) {
    fake.script({{"POST /v1/device/code", c.reply}});
    fake.clear_log();
    auto r = vistary::device_login_start(fr.rt.roaming_dir);
    auto log = fake.log();
    // One entry shows that a failed reply such as 429 or 500 is not retried. The path has no
    // double slash although the stored address ends in one.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0]["path"], "/v1/device/code") << c.name;
    EXPECT_FALSE(FakePlatform::header(log[0], "Authorization")) << c.name << ": no key on the login routes";
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().cause, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().cause;
    ++successes;
    EXPECT_EQ(dump_json(*r), dump_json(json{{"deviceCode", "d1"},
                                           {"userCode", "U-1"},
                                           {"verifyUrl", "https://verify.example/x"},
                                           {"expiresIn", c.expires},
                                           {"interval", c.interval}}))
        << c.name;
  }
  // Counted after the loop because the tool runs detached, and its calls may be logged later than
  // the replies. Waiting here for the full count also makes the second count below meaningful: a
  // late call from these cases cannot be mistaken for a new one.
  auto calls = opened(xdg, successes);
  ASSERT_EQ(calls.size(), successes);
  EXPECT_EQ(calls[0], json::array({"https://verify.example/x"}));

  // The request itself; an address that is not a web page is handed back but not opened.
  fake.script({{"POST /v1/device/code", {{"json", with({{"verifyUrl", "javascript:alert(1)"}})}}}});
  fake.clear_log();
  testkit::EnvVar name("COMPUTERNAME", "工作站-1");
  auto r = vistary::device_login_start(fr.rt.roaming_dir);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["verifyUrl"], "javascript:alert(1)");
  EXPECT_EQ(FakePlatform::body(fake.log().at(0)),
            std::string("{\"client\":\"tagloom\",\"clientVersion\":\"") + TAGLOOM_VERSION + "\",\"deviceName\":\"工作站-1\"}");
  EXPECT_EQ(FakePlatform::header(fake.log().at(0), "Content-Type").value_or(""), "application/json; charset=utf-8");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing would come anyway; a late call would show
  EXPECT_EQ(testkit::FakeRuntime::calls(xdg).size(), successes);
  // Starting a login leaves the stored key alone; a new one is written when a poll brings it.
  EXPECT_EQ(lib::load_settings(fr.rt.roaming_dir).ai_key.value_or(""), "stored-key");
}

TEST(VistaryLogin, PollReplies) {
  testkit::FakeRuntime fr;
  FakePlatform fake;
  write_settings(fr.rt, fake.base(), std::nullopt);
  // Kept as raw text, so that a rewrite of the file with any change in its contents shows, not
  // just a changed key.
  auto settings_before = read_file(fr.rt.roaming_dir / "settings.json").value_or("");
  struct Case {
    std::string name;
    json reply;
    std::string result;  // the reply as JSON text, or "!" + the error
  };
  // The four known codes in a 400 reply are normal outcomes of polling and come back as a status,
  // so the caller can go on, slow down or stop. Another code is an error that shows the message if
  // there is one and the code otherwise. With neither, or with a code that is not a text, the
  // sentence ends at its colon. A 200 reply without a usable apiKey is an error too.
  std::vector<Case> cases = {
      {"pending", {{"status", 400}, {"json", {{"code", "authorization_pending"}}}}, "{\"status\":\"pending\"}"},
      {"slow_down", {{"status", 400}, {"json", {{"code", "slow_down"}, {"message", "x"}}}}, "{\"status\":\"slow_down\"}"},
      {"denied", {{"status", 400}, {"json", {{"code", "access_denied"}}}}, "{\"status\":\"denied\"}"},
      {"expired", {{"status", 400}, {"json", {{"code", "expired_token"}}}}, "{\"status\":\"expired\"}"},
      {"other code, message", {{"status", 400}, {"json", {{"code", "weird"}, {"message", "设备被锁"}}}}, "!登录失败：设备被锁"},
      {"other code", {{"status", 400}, {"json", {{"code", "weird"}}}}, "!登录失败：weird"},
      {"400 not JSON", {{"status", 400}, {"body", "bad request"}}, "!登录失败："},
      {"code not a text", {{"status", 400}, {"json", {{"code", 7}}}}, "!登录失败："},
      {"empty apiKey", {{"json", {{"apiKey", ""}}}}, "!澄眺平台没有返回 API Key"},
      {"apiKey a number", {{"json", {{"apiKey", 5}}}}, "!澄眺平台没有返回 API Key"},
      {"404", {{"status", 404}, {"json", {{"msg", "no"}}}}, "!澄眺 AI 返回错误（404）：no"},
      {"401", {{"status", 401}, {"json", {{"msg", "no"}}}}, "!澄眺 AI 拒绝了请求（401）：no。请到「设置」里检查 API Key 和 IP 白名单"},
  };
  for (auto& c : cases) {
    fake.script({{"POST /v1/device/token", c.reply}});
    auto r = vistary::device_login_poll(fr.rt, "dev-α 1");
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().cause, c.result.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().cause;
      EXPECT_EQ(dump_json(*r), c.result) << c.name;
    }
    EXPECT_EQ(read_file(fr.rt.roaming_dir / "settings.json").value_or(""), settings_before) << c.name << ": nothing stored";
  }
  // The log was not cleared in the loop, so it holds the requests of all the cases above.
  for (auto& entry : fake.log()) {
    EXPECT_EQ(FakePlatform::body(entry), "{\"deviceCode\":\"dev-α 1\"}");
    EXPECT_FALSE(FakePlatform::header(entry, "Authorization"));
  }

  // The key arrives with spaces: stored as it came, sent trimmed; the other settings stay.
  fake.script({{"POST /v1/device/token", {{"json", {{"apiKey", "  vy-test-key \t"}}}}}});
  auto ok = vistary::device_login_poll(fr.rt, "d");
  ASSERT_TRUE(ok) << ok.error().cause;
  EXPECT_EQ(dump_json(*ok), "{\"account\":null,\"keyName\":null,\"status\":\"ok\"}");
  auto s = lib::load_settings(fr.rt.roaming_dir);
  EXPECT_EQ(s.ai_key.value_or(""), "  vy-test-key \t");
  EXPECT_EQ(s.ai_url.value_or(""), fake.base());
  EXPECT_EQ(s.mirror, "official");
  // The file now holds a key, so its owner alone may read and write it. The mask 0777 takes off
  // the file type bits that st_mode also carries.
  struct stat st;
  ASSERT_EQ(::stat((fr.rt.roaming_dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fake.clear_log();
  auto account = vistary::fetch_account(fr.rt.roaming_dir);
  ASSERT_TRUE(account) << account.error().cause;
  EXPECT_EQ(FakePlatform::header(fake.log().at(0), "Authorization").value_or(""), "Bearer vy-test-key");

  // A second login overwrites the first. Account and key name are passed on when the reply has
  // them, where the reply above left both null.
  fake.script({{"POST /v1/device/token", {{"json", {{"apiKey", "k2"}, {"account", {{"name", "甲"}}}, {"keyName", "笔记本"}}}}}});
  auto ok2 = vistary::device_login_poll(fr.rt, "d");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(dump_json(*ok2), "{\"account\":{\"name\":\"甲\"},\"keyName\":\"笔记本\",\"status\":\"ok\"}");
}

TEST(VistaryLogin, DeviceNames) {
  // One byte less than the buffer is offered, so the name stays zero-terminated even if it is cut.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  struct Case {
    std::optional<std::string> computer, hostname;
    std::string name;
  };
  // COMPUTERNAME is asked first, then HOSTNAME, then the system. A variable that is set but empty
  // ends the search with an empty name; one that is not valid UTF-8 is passed over, so "\xff\xfe"
  // leads to h2. The last row depends on the machine, hence the host name read above, with
  // "Tagloom" when there is none.
  for (auto& c : std::vector<Case>{{"", "h1", ""},
                                   {"PC-7", "h1", "PC-7"},
                                   {std::nullopt, "h1", "h1"},
                                   {std::nullopt, "", ""},
                                   {"\xff\xfe", "h2", "h2"},
                                   {std::nullopt, std::nullopt, host[0] ? host : "Tagloom"}}) {
    testkit::EnvVar a("COMPUTERNAME", c.computer), b("HOSTNAME", c.hostname);
    EXPECT_EQ(vistary::device_name(), c.name) << c.computer.value_or("(unset)") << " / " << c.hostname.value_or("(unset)");
  }
}

TEST(VistaryLogin, LogoutAndAccount) {
  testkit::FakeRuntime fr;
  FakePlatform fake;
  // Signed in: the key is revoked on the platform, then cleared; the address stays.
  write_settings(fr.rt, fake.base(), " vy-test-key ");
  ASSERT_TRUE(vistary::revoke_device_token(fr.rt));
  auto log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "DELETE");
  EXPECT_EQ(log[0]["path"], "/v1/device/token");
  EXPECT_EQ(FakePlatform::header(log[0], "Authorization").value_or(""), "Bearer vy-test-key");
  auto s = lib::load_settings(fr.rt.roaming_dir);
  EXPECT_FALSE(s.ai_key);
  EXPECT_EQ(s.ai_url.value_or(""), fake.base());
  // Not signed in: nothing is sent.
  fake.clear_log();
  ASSERT_TRUE(vistary::revoke_device_token(fr.rt));
  EXPECT_TRUE(fake.log().empty());
  // The platform down or refusing: the key goes all the same.
  std::string down = "http://127.0.0.1:" + std::to_string(testkit::free_port());
  // The port was just found free, so the connection is expected to be refused. Revoking still
  // reports success, because signing out on this computer must not depend on the platform.
  write_settings(fr.rt, down, "k");
  ASSERT_TRUE(vistary::revoke_device_token(fr.rt));
  EXPECT_FALSE(lib::load_settings(fr.rt.roaming_dir).ai_key);
  write_settings(fr.rt, fake.base(), "k");
  fake.script({{"DELETE /v1/device/token", {{"status", 500}, {"body", "no"}}}});
  ASSERT_TRUE(vistary::revoke_device_token(fr.rt));
  EXPECT_FALSE(lib::load_settings(fr.rt.roaming_dir).ai_key);

  // The account: the document as it is, null without the route, the texts otherwise.
  EXPECT_EQ(vistary::fetch_account(fr.rt.roaming_dir).error().cause,
            "还没有填澄眺 AI 的 API Key。请到「设置 → 澄眺 AI」填写（在澄眺 AI 控制台的「API Key」页创建）");
  // The logout above cleared the key, which the check before this line relies on. It is stored
  // again so that the requests below are sent.
  write_settings(fr.rt, fake.base(), "vy-test-key");
  struct Case {
    json reply;
    std::string result;
  };
  // A 404 is taken as a platform without this route and gives null as a success. A reply that is
  // JSON but not an object is an error, since the document is handed on unchanged.
  for (auto& c : std::vector<Case>{{{{"json", {{"name", "甲"}, {"plan", "pro"}}}}, "{\"name\":\"甲\",\"plan\":\"pro\"}"},
                                   {{{"json", "text"}}, "!澄眺 AI 返回的账号信息不对"},
                                   {{{"json", json::array({1})}}, "!澄眺 AI 返回的账号信息不对"},
                                   {{{"status", 404}, {"body", "none"}}, "null"},
                                   {{{"status", 401}, {"json", {{"message", "key revoked"}}}},
                                    "!澄眺 AI 拒绝了请求（401）：key revoked。请到「设置」里检查 API Key 和 IP 白名单"}}) {
    fake.script({{"GET /v1/account", c.reply}});
    auto r = vistary::fetch_account(fr.rt.roaming_dir);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().cause, c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().cause;
      EXPECT_EQ(dump_json(*r), c.result);
    }
  }
}

TEST(VistaryModels, ListShapesAndDefaults) {
  struct Case {
    json reply;
    std::string list;
  };
  // What an entry turns into when nothing in it can be used. Comparing whole texts also fixes the
  // order of the members.
  const std::string defaults = "{\"id\":null,\"code\":\"\",\"name\":\"\",\"status\":\"\",\"enabled\":false,\"message\":\"\",\"createdAt\":null}";
  json e = {{"id", 17}, {"code", "c"}, {"name", "n"}, {"status", "ready"}, {"enabled", true}, {"message", "m"}, {"createdAt", -5}, {"x", 1}};
  std::string e_text = "{\"id\":17,\"code\":\"c\",\"name\":\"n\",\"status\":\"ready\",\"enabled\":true,\"message\":\"m\",\"createdAt\":-5}";
  // The list may be the reply itself or sit under items or data. An items that is not an array is
  // passed over for data, but an empty array is a real answer and wins. Unknown members such as x
  // are dropped, and a value of the wrong type gets its default, so enabled 1 reads as false.
  // createdAt must be an integer that fits in 64 signed bits: 9223372036854775807 is kept, while
  // 18446744073709551615 and 1e3, which is parsed as a floating-point number, become null.
  std::vector<Case> cases = {
      {json::array({e}), "[" + e_text + "]"},
      {{{"items", json::array({e})}}, "[" + e_text + "]"},
      {{{"data", json::array({e})}}, "[" + e_text + "]"},
      {{{"items", json::object()}, {"data", json::array({e})}}, "[" + e_text + "]"},
      {{{"items", json::array()}, {"data", json::array({e})}}, "[]"},
      {{{"total", 0}}, "[]"},
      {"text", "[]"},
      {json::array({"s", 3, nullptr}), "[" + defaults + "," + defaults + "," + defaults + "]"},
      {json::parse(R"([{"id":"abc","code":5,"enabled":1,"status":"x","createdAt":1.5},{"createdAt":1e3},
                      {"createdAt":18446744073709551615},{"createdAt":9223372036854775807},{"createdAt":"2024-01-01"}])"),
       "[{\"id\":\"abc\",\"code\":\"\",\"name\":\"\",\"status\":\"x\",\"enabled\":false,\"message\":\"\",\"createdAt\":null}," +
           defaults + "," + defaults + "," +
           "{\"id\":null,\"code\":\"\",\"name\":\"\",\"status\":\"\",\"enabled\":false,\"message\":\"\",\"createdAt\":9223372036854775807}," +
           defaults + "]"},
  };
  for (auto& c : cases) EXPECT_EQ(dump_json(vistary::custom_models_from_reply(c.reply)), c.list) << dump_json(c.reply);
}

TEST(VistaryModels, ListAndDeleteOnTheWire) {
  testkit::FakeRuntime fr;
  FakePlatform fake;
  write_settings(fr.rt, fake.base(), "vy-test-key");
  fake.script({{"GET /v1/custom-models", {{"json", {{"items", json::array({{{"id", "m1"}}})}}}}}});
  auto list = vistary::list_custom_models(fr.rt.roaming_dir);
  ASSERT_TRUE(list) << list.error().cause;
  EXPECT_EQ((*list)[0]["id"], "m1");

  struct Case {
    std::string id;
    std::string path;   // "" = no request
    std::string error;  // "" = success
  };
  // The id goes into the path reduced to ASCII letters, digits, - and _, so "m-1_x?y=%2F" becomes
  // m-1_xy2F and cannot add a query. If nothing is left the call is refused before sending, as the
  // path would then name no model.
  for (auto& c : std::vector<Case>{{"a b//c..", "/v1/custom-models/abc", ""},
                                   {"m-1_x?y=%2F", "/v1/custom-models/m-1_xy2F", ""},
                                   {"模型", "", "模型编号不对"},
                                   {"", "", "模型编号不对"},
                                   {"../..", "", "模型编号不对"}}) {
    fake.clear_log();
    auto r = vistary::delete_custom_model(fr.rt.roaming_dir, c.id);
    EXPECT_EQ(r ? "" : r.error().cause, c.error) << c.id;
    auto log = fake.log();
    if (c.path.empty()) {
      EXPECT_TRUE(log.empty()) << c.id;
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["method"], "DELETE");
      EXPECT_EQ(log[0]["path"], c.path);
    }
  }
  // An empty body is not JSON, so a deletion answered this way is reported as an error even with a
  // success status.
  fake.script({{"DELETE /v1/custom-models/m1", {{"body", ""}}}});
  EXPECT_EQ(vistary::delete_custom_model(fr.rt.roaming_dir, "m1").error().cause, "澄眺 AI 返回的不是 JSON，请检查设置里的地址");
  fake.script({{"DELETE /v1/custom-models/m1", {{"status", 404}, {"json", {{"message", "没有这个模型"}}}}}});
  auto missing = vistary::delete_custom_model(fr.rt.roaming_dir, "m1");
  EXPECT_EQ(missing.error().cause, "澄眺 AI 返回错误（404）：没有这个模型");
  // The status is kept beside the text so that a caller can recognise a missing model without
  // reading the sentence.
  EXPECT_EQ(missing.error().http_status, 404);
}

}  // namespace vistary_login_test
