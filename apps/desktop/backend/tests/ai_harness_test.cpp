#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "images/decode.hpp"
#include "support/base64.hpp"
#include "support/db.hpp"

namespace ai_harness_test {

using namespace tagloom;
using tagloom::testkit::FakePlatform;
using tagloom::testkit::Harness;
namespace fs = std::filesystem;

namespace {

const std::string kRuleSetName = "Tagloom · " + std::string(50, 'n');

// A project of `task` with the platform at the loopback fake; labels helmet and vest.
struct CloudProject {
  testkit::TempDir home;
  FakePlatform fake;
  std::optional<Harness> h;
  fs::path folder;
  std::optional<support::Db> db;
  std::map<std::string, int64_t> label;

  explicit CloudProject(const std::string& task = "detect", const std::string& name = std::string(55, 'n')) {
    settings(fake.base());
    h.emplace(home.path());
    folder = h->ok("create_project", {{"parent", home.path().string()}, {"name", name}, {"task", task}})["path"]
                 .get<std::string>();
    db.emplace(*support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate));
    for (auto n : {"helmet", "vest"}) label[n] = h->ok("add_label", {{"name", n}, {"color", "#ff0000"}})["id"];
  }
  void settings(const std::string& url) {
    testkit::write_text(home / ".config/com.dovecrest.tagloom/settings.json",
                        dump_json(json{{"aiUrl", url}, {"aiKey", " vy-test-key "}}));
  }
  // `n` pictures of w × h, imported; their ids.
  std::vector<int64_t> pictures(size_t n, uint32_t w = 120, uint32_t h = 90, const std::string& prefix = "p") {
    std::string jpeg = testkit::jpeg_bytes(testkit::quadrants(w, h, 3), w, h);
    json paths = json::array();
    for (size_t i = 0; i < n; ++i) {
      fs::path f = home / "pics" / (prefix + std::to_string(i) + ".jpg");
      fs::create_directories(f.parent_path());
      testkit::write_file(f, jpeg);
      paths.push_back(f.string());
    }
    this->h->ok("import_images", {{"paths", paths}, {"copy", false}});
    std::vector<int64_t> ids;
    auto st = db->prepare("SELECT id FROM images WHERE path LIKE ?1 ORDER BY id").value();
    (void)st.bind_all("%" + prefix + "%");
    while (st.step().value()) ids.push_back(st.col<int64_t>(0));
    return ids;
  }
  std::vector<json> requests(const std::string& method_path_prefix) {
    std::vector<json> out;
    for (auto& e : fake.log())
      if ((e["method"].get<std::string>() + " " + e["path"].get<std::string>()).starts_with(method_path_prefix))
        out.push_back(e);
    return out;
  }
  static json body(const json& entry) { return json::parse(FakePlatform::body(entry)); }
  int64_t count(const std::string& sql) {
    auto st = db->prepare(sql).value();
    (void)st.step().value();
    return st.col<int64_t>(0);
  }
  std::string rule_set() { return h->ok("ai_rules")["ruleSet"]; }
};

// Width and height of the JPEG inside a data URL.
[[maybe_unused]] std::pair<uint32_t, uint32_t> data_url_size(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  auto d = images::decode_image(*bytes, "x.jpg").value();
  return {d.image.width, d.image.height};
}

}  // namespace

TEST(AiHarness, RulesAndTheirRuleSetFollowTheBinding) {
  CloudProject p;
  // Unbound: a save stores locally only, info needs nothing, the switch asks for a sync.
  EXPECT_EQ(p.h->ok("ai_save_rules", {{"instructions", "  只看通道  "}, {"classes", {{{"name", "helmet"}, {"description", " 安全帽 "}}}}}),
            json(nullptr));
  EXPECT_EQ(p.h->ok("ai_rule_set_info"), json(nullptr));
  EXPECT_EQ(p.h->error("ai_rules_platform_enabled", {{"enabled", true}}), "先同步到澄眺平台");
  EXPECT_TRUE(p.fake.log().empty());

  // The first sync creates, disabled and for every scene, and binds.
  EXPECT_EQ(p.h->ok("ai_sync_rules"), "rs-1");
  auto created = p.requests("POST /v1/rule-sets");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(FakePlatform::header(created[0], "Authorization"), "Bearer vy-test-key");
  EXPECT_EQ(dump_json(CloudProject::body(created[0])),
            R"({"classes":[{"description":"安全帽","name":"helmet","prompt":""},{"description":"","name":"vest","prompt":""}],"enabled":false,"instructions":"只看通道","name":")" +
                kRuleSetName + R"(","scenes":["*"]})");
  EXPECT_EQ(p.rule_set(), "rs-1");

  // Bound: a sync updates (neither enabled nor scenes), and so does a save.
  p.fake.clear_log();
  EXPECT_EQ(p.h->ok("ai_sync_rules"), "rs-1");
  EXPECT_EQ(p.h->ok("ai_save_rules", {{"instructions", nullptr}, {"classes", json::array()}}), json(nullptr));
  auto updates = p.requests("PUT /v1/rule-sets/rs-1");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(CloudProject::body(updates[0]).contains("enabled"));
  EXPECT_FALSE(CloudProject::body(updates[1]).contains("scenes"));
  EXPECT_TRUE(p.requests("POST").empty());

  // Info and the switch follow the binding.
  EXPECT_EQ(dump_json(p.h->ok("ai_rule_set_info")),
            R"({"code":"rs-1","enabled":false,"scenes":["*"],"name":")" + kRuleSetName + R"("})");
  EXPECT_EQ(p.h->ok("ai_rules_platform_enabled", {{"enabled", true}}), json(nullptr));
  EXPECT_EQ(dump_json(CloudProject::body(p.requests("PUT /v1/rule-sets/rs-1").back())), R"({"enabled":true})");
  EXPECT_EQ(p.h->ok("ai_rule_set_info")["enabled"], true);

  // Failed updates: only a 404 re-creates. A failure whose text holds "404" is no 404.
  struct Fail {
    int status;
    json body;
    std::string error;
  };
  const Fail fails[] = {
      {401, {{"message", "bad key"}}, "澄眺 AI 拒绝了请求（401）：bad key。请到「设置」里检查 API Key 和 IP 白名单"},
      {429, {{"message", "slow down"}}, "澄眺 AI 额度不足或调用太频繁：slow down"},
      {500, {{"message", "boom"}}, "澄眺 AI 返回错误（500）：boom"},
      {500, {{"message", "upstream said 404"}}, "澄眺 AI 返回错误（500）：upstream said 404"},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(f.error);
    p.fake.clear_log();
    p.fake.script({{"PUT /v1/rule-sets/rs-1", {{"status", f.status}, {"json", f.body}}}});
    EXPECT_EQ(p.h->error("ai_sync_rules"), f.error);
    EXPECT_TRUE(p.requests("POST").empty());
    EXPECT_EQ(p.rule_set(), "rs-1");
    // A save still stores and warns.
    EXPECT_EQ(p.h->ok("ai_save_rules", {{"instructions", "新规则"}, {"classes", json::array()}}),
              "规则已保存，但同步到澄眺平台失败：" + f.error);
    EXPECT_EQ(p.h->ok("ai_rules")["instructions"], "新规则");
  }
  p.fake.script(json::object());
  EXPECT_EQ(p.h->ok("ai_sync_rules"), "rs-1") << "the update works again";

  // The platform forgot the rule set: 404 → created anew and bound to the new code.
  p.fake.clear_log();
  p.fake.script({{"PUT /v1/rule-sets/rs-1", {{"status", 404}, {"json", {{"message", "gone"}}}}}});
  EXPECT_EQ(p.h->ok("ai_sync_rules"), "rs-2");
  EXPECT_EQ(CloudProject::body(p.requests("POST /v1/rule-sets").at(0))["enabled"], false);
  EXPECT_EQ(p.rule_set(), "rs-2");
  // Switching a forgotten rule set reports and creates nothing.
  p.fake.clear_log();
  p.fake.script({{"PUT /v1/rule-sets/rs-2", {{"status", 404}, {"json", {{"message", "gone"}}}}}});
  EXPECT_EQ(p.h->error("ai_rules_platform_enabled", {{"enabled", false}}), "澄眺 AI 返回错误（404）：gone");
  EXPECT_TRUE(p.requests("POST").empty());

  // A stored code is cleaned before it goes into the route; unbinding keeps the row, empty.
  p.fake.script(json::object());
  p.db->execute("UPDATE settings SET value = 'r s-2/' WHERE key = 'vy_rule_set'").value();
  p.fake.clear_log();
  EXPECT_EQ(p.h->ok("ai_sync_rules"), "rs-2");
  EXPECT_EQ(p.requests("PUT").at(0)["path"], "/v1/rule-sets/rs-2");
  EXPECT_EQ(p.h->ok("ai_rule_set_info")["code"], "rs-2");
  EXPECT_EQ(p.h->ok("ai_unbind_rules"), json(nullptr));
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM settings WHERE key = 'vy_rule_set' AND value = ''"), 1);

  // A creation whose code is no text binds nothing.
  p.fake.script({{"POST /v1/rule-sets", {{"json", {{"code", 7}}}}}});
  EXPECT_EQ(p.h->error("ai_sync_rules"), "澄眺平台没有返回规则编号");
  EXPECT_EQ(p.rule_set(), "");
}

}  // namespace ai_harness_test
