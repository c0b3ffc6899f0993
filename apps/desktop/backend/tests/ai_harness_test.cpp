#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "fake_runtime.hpp"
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
    json paths = json::array();
    for (size_t i = 0; i < n; ++i) {
      // Each its own content: the import skips a picture it already holds.
      auto px = testkit::quadrants(w, h, 3);
      for (size_t k = 0; k < 3 * 64 && k < px.size(); ++k) px[k] = static_cast<uint8_t>(i * 13 + 7);
      fs::path f = home / "pics" / (prefix + std::to_string(i) + ".jpg");
      fs::create_directories(f.parent_path());
      testkit::write_file(f, testkit::jpeg_bytes(px, w, h));
      paths.push_back(f.string());
    }
    this->h->ok("import_images", {{"paths", paths}, {"copy", false}});
    std::vector<int64_t> ids;
    auto st = db->prepare("SELECT id FROM images WHERE path LIKE ?1 ORDER BY id").value();
    (void)st.bind_all("%" + prefix + "%");
    while (st.step().value()) ids.push_back(st.col<int64_t>(0));
    return ids;
  }
  // The logged requests of "METHOD /path", or of every path when only a method is given.
  std::vector<json> requests(const std::string& what) {
    std::vector<json> out;
    bool any_path = what.find(' ') == std::string::npos;
    for (auto& e : fake.log()) {
      std::string method = e["method"], line = method + " " + e["path"].get<std::string>();
      if (any_path ? method == what : line == what) out.push_back(e);
    }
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
std::pair<uint32_t, uint32_t> data_url_size(const std::string& url) {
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

TEST(AiHarness, ChatSendsTheLatestImageOnlyAndPreviewsInStoredPixels) {
  CloudProject p;
  auto big = p.pictures(1, 4000, 3000, "big").at(0);
  auto small = p.pictures(1, 120, 90, "small").at(0);
  p.fake.config({{"chat",
                  {{"reply", "好的"},
                   {"rules",
                    {{"instructions", "   "},
                     {"classes", {{{"name", "Helmet"}, {"description", "x"}}, {{"name", "vest"}, {"id", 9}, {"prompt", "p"}, {"description", " 亮色 "}}}}}},
                   {"detections",
                    {{{"box", {100, 100, 300, 400}}, {"name", "helmet"}, {"confidence", 0.9}},
                     {{"box", {100, 100, 300, 400}}, {"name", "Vest"}, {"confidence", 0.9}}}}}}});

  // Two images in the window: only the later goes; the earlier (deleted) is not looked up.
  json messages = json::array({{{"role", "user"}, {"content", "看这张"}, {"imageId", 424242}},
                               {{"role", "assistant"}, {"content", "嗯"}},
                               {{"role", "user"}, {"content", "  " + std::string(2500, 'c') + "  "}, {"imageId", big}}});
  json reply = p.h->ok("ai_chat_rules", {{"messages", messages}});
  EXPECT_EQ(dump_json(reply),
            R"({"reply":"好的","rules":{"instructions":null,"classes":[{"id":9,"name":"vest","prompt":"p","description":" 亮色 "}]},"preview":{"boxes":[{"labelId":)" +
                std::to_string(p.label["helmet"]) +
                R"(,"x":400.0,"y":300.0,"w":800.0,"h":900.0,"score":0.9}],"polys":[],"tags":[],"poses":[]},"previewImageId":)" +
                std::to_string(big) + "}");
  auto sent = CloudProject::body(p.requests("POST /v1/chat/rules").at(0));
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_FALSE(sent["messages"][0].contains("image"));
  EXPECT_EQ(sent["messages"][2]["content"], std::string(2000, 'c'));
  EXPECT_EQ(data_url_size(sent["messages"][2]["image"]), (std::pair<uint32_t, uint32_t>{2048, 1536}));
  EXPECT_EQ(sent["classes"].size(), 2u);
  EXPECT_EQ(sent["instructions"], "");

  // 31 messages, the image on the first only: outside the window, no image and no preview.
  messages = json::array({{{"role", "user"}, {"content", "0"}, {"imageId", small}}});
  for (int i = 1; i < 31; ++i) messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  messages.back()["role"] = "user";
  p.fake.clear_log();
  reply = p.h->ok("ai_chat_rules", {{"messages", messages}});
  EXPECT_EQ(reply["preview"], json(nullptr));
  EXPECT_EQ(reply["previewImageId"], json(nullptr));
  sent = CloudProject::body(p.requests("POST /v1/chat/rules").at(0));
  ASSERT_EQ(sent["messages"].size(), 30u);
  EXPECT_EQ(sent["messages"][0]["content"], "1");
  for (auto& m : sent["messages"]) EXPECT_FALSE(m.contains("image"));

  // The last message must be exactly the user's; nothing is sent otherwise.
  p.fake.clear_log();
  EXPECT_EQ(p.h->error("ai_chat_rules", {{"messages", {{{"role", "User"}, {"content", "hi"}}}}}), "最后一条要是你说的话");
  EXPECT_EQ(p.h->error("ai_chat_rules", {{"messages", json::array()}}), "最后一条要是你说的话");
  EXPECT_EQ(p.h->error("ai_chat_rules", {{"messages", {{{"role", "user"}, {"content", "hi"}, {"imageId", 424242}}}}}),
            "图片不存在：424242");
  EXPECT_TRUE(p.fake.log().empty());
}

TEST(AiHarness, DetectInEachModeMakesLabelsAndStoresNothing) {
  CloudProject p;
  auto id = p.pictures(1, 1000, 500).at(0);
  const std::string hid = std::to_string(p.label["helmet"]);

  // By the project's classes: only exact names stay.
  p.fake.config({{"detections",
                  {{{"box", {0, 0, 100, 100}}, {"name", "helmet"}, {"confidence", 0.9}},
                   {{"box", {0, 0, 100, 100}}, {"name", "Helmet"}, {"confidence", 0.9}},
                   {{"box", {0, 0, 200, 200}}, {"name", "helmet"}, {"confidence", 0.3}}}}});
  p.h->ok("ai_save_rules", {{"instructions", " 只看人 "}, {"classes", json::array()}});
  json d = p.h->ok("ai_detect", {{"imageId", id}, {"model", "classes"}, {"conf", 0.3}});
  EXPECT_EQ(dump_json(d["boxes"]), R"([{"labelId":)" + hid + R"(,"x":0.0,"y":0.0,"w":100.0,"h":50.0,"score":0.9},{"labelId":)" + hid +
                                       R"(,"x":0.0,"y":0.0,"w":200.0,"h":100.0,"score":0.3}])");
  auto body = CloudProject::body(p.requests("POST /v1/detect-classes").at(0));
  EXPECT_EQ(body["instructions"], "只看人");
  EXPECT_EQ(body["minConfidence"], 0.3);
  EXPECT_EQ(body["classes"].size(), 2u);

  // The large model: every hazard scores by the reply's word; a blank category is "隐患".
  p.fake.config({{"confidence", "medium"}, {"hazards", {{{"box", {0, 0, 500, 500}}, {"category", ""}}}}});
  EXPECT_EQ(p.h->ok("ai_detect", {{"imageId", id}, {"model", "llm"}, {"conf", 0.8}})["boxes"], json::array());
  d = p.h->ok("ai_detect", {{"imageId", id}, {"model", "llm"}, {"conf", 0.7}});
  EXPECT_EQ(d["boxes"].size(), 1u);
  EXPECT_EQ(dump_json(CloudProject::body(p.requests("POST /v1/analyze").at(0))).find("minConfidence"), std::string::npos);

  // A platform model (also "Classes" and ""): names a, b, a make two new labels.
  p.fake.config({{"detections",
                  {{{"box", {0, 0, 100, 100}}, {"name", "a"}}, {{"box", {0, 0, 100, 100}}, {"label", "b"}, {"confidence", 0.5}},
                   {{"box", {0, 0, 100, 100}}, {"name", "a"}, {"confidence", 0.5}}}}});
  d = p.h->ok("ai_detect", {{"imageId", id}, {"model", "Classes"}, {"conf", 0.5}});
  ASSERT_EQ(d["boxes"].size(), 3u);
  EXPECT_EQ(d["boxes"][0]["labelId"], d["boxes"][2]["labelId"]);
  EXPECT_NE(d["boxes"][0]["labelId"], d["boxes"][1]["labelId"]);
  EXPECT_EQ(d["boxes"][0]["score"], 1.0);
  EXPECT_EQ(CloudProject::body(p.requests("POST /v1/detect").at(0))["model"], "Classes");
  json names = json::array();
  for (auto& l : p.h->ok("list_labels")) names.push_back(l["name"]);
  EXPECT_EQ(names, json::array({"helmet", "vest", "隐患", "a", "b"}));
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM annotations"), 0);

  // Errors in their order: no key first, then the image.
  EXPECT_EQ(p.h->error("ai_detect", {{"imageId", 999}, {"model", "m"}, {"conf", 0.5}}), "图片不存在：999");
  testkit::write_text(p.home / ".config/com.dovecrest.tagloom/settings.json", "{}");
  EXPECT_TRUE(p.h->error("ai_detect", {{"imageId", 999}, {"model", "m"}, {"conf", 0.5}}).starts_with("还没有填澄眺 AI 的 API Key"));
}

TEST(AiHarness, InASegmentProjectFailedOutlinesLeaveTheBoxesAndSayWhy) {
  CloudProject p("segment");
  auto id = p.pictures(1).at(0);
  // No training environment here: the outlines cannot be made.
  json d = p.h->ok("ai_detect", {{"imageId", id}, {"model", "m1"}, {"conf", 0.5}});
  EXPECT_EQ(d["boxes"].size(), 3u);
  EXPECT_EQ(d["polys"], json::array());
  std::vector<std::string> log;
  for (auto& e : p.h->events())
    if (e["event"] == "assist-log") log.push_back(e["payload"]);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("SAM 出轮廓失败，先用矩形：")) << log[0];
  EXPECT_EQ(log[0].find("vy-test-key"), std::string::npos);
}

TEST(AiHarness, InASegmentProjectTheWorkersOutlinesReplaceTheBoxes) {
  // The worker's environment first: the harness takes the scenario from its start.
  testkit::FakeRuntime f;
  f.add_stub("transformers");
  f.add_stub("scipy");
  // One triangle for the first class, whatever the boxes: what comes back is the worker's, not a
  // rectangle made of a box.
  f.scenario({{"serve",
               {{"cmds",
                 {{"sam_boxes", json::parse(R"([{"pred": {"polys": [[0, 0.9, 100, 100, 300, 100, 200, 400]]}}, {"done": true}])")}}}}}});
  CloudProject p("segment");
  f.install_python(p.home / ".local/share/com.dovecrest.tagloom/env/bin/python");
  auto ids = p.pictures(2, 800, 900);
  auto assist_log = [&] {
    std::vector<std::string> log;
    for (auto& e : p.h->events())
      if (e["event"] == "assist-log") log.push_back(e["payload"]);
    return log;
  };

  json d = p.h->ok("ai_detect", {{"imageId", ids[0]}, {"model", "m1"}, {"conf", 0.5}});
  EXPECT_EQ(d["boxes"].size(), 3u);
  ASSERT_EQ(d["polys"].size(), 1u);
  EXPECT_EQ(d["polys"][0]["labelId"], p.label["helmet"]);
  EXPECT_EQ(d["polys"][0]["points"], json::parse("[100, 100, 300, 100, 200, 400]"));
  EXPECT_TRUE(assist_log().empty());
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM annotations"), 0);
  auto asked = f.serve_requests();
  ASSERT_EQ(asked.size(), 1u);
  auto request = json::parse(asked[0]["raw"].get<std::string>());
  EXPECT_EQ(request["cmd"], "sam_boxes");
  EXPECT_EQ(request["images"][0]["id"], ids[0]);
  EXPECT_EQ(request["images"][0]["boxes"].size(), 3u);

  // The batch stores the outline of each image and no box.
  p.h->events().clear();
  EXPECT_EQ(dump_json(p.h->ok("ai_prelabel_all", {{"model", "m1"}, {"conf", 0.5}})), R"({"images":2,"boxes":2})");
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM annotations WHERE source = 'ai' AND type = 'polygon'"), 2);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM annotations WHERE type <> 'polygon'"), 0);
  auto st = p.db->prepare("SELECT data_json FROM annotations ORDER BY id LIMIT 1").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(json::parse(st.col<std::string>(0)), json::parse("[100, 100, 300, 100, 200, 400]"));
  EXPECT_EQ(f.serve_requests().size(), 3u);
  EXPECT_EQ(assist_log(), std::vector<std::string>{"澄眺 AI 批量预标注完成：2 张图、2 个目标"});
}

TEST(AiHarness, BatchPrelabelSendsEightToARequestTwoAtATime) {
  CloudProject p;
  p.pictures(17);
  // Each batch answer waits a little, so both workers are seen sending.
  p.fake.config({{"delay", 0.3}});
  auto sum = p.h->ok("ai_prelabel_all", {{"model", "m1"}, {"conf", 0.5}});
  EXPECT_EQ(dump_json(sum), R"({"images":17,"boxes":51})");
  std::vector<size_t> sizes;
  for (auto& r : p.requests("POST /v1/detect/batch")) sizes.push_back(CloudProject::body(r).size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 8, 8}));
  EXPECT_LE(p.fake.most_in_flight("POST /v1/detect/batch"), 2);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM annotations WHERE source = 'ai'"), 51);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM images WHERE status = 'todo'"), 17);
  std::vector<std::string> progress, log;
  for (auto& e : p.h->events()) {
    if (e["event"] == "prelabel-progress") progress.push_back(dump_json(e["payload"]));
    if (e["event"] == "assist-log") log.push_back(e["payload"]);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"done":17,"total":17})");
  EXPECT_EQ(log, std::vector<std::string>{"澄眺 AI 批量预标注完成：17 张图、51 个目标"});

  // Nothing left to send: one progress event, no request, no line.
  p.h->events().clear();
  p.fake.clear_log();
  EXPECT_EQ(dump_json(p.h->ok("ai_prelabel_all", {{"model", "m1"}, {"conf", 0.5}})), R"({"images":0,"boxes":0})");
  EXPECT_TRUE(p.fake.log().empty());
  ASSERT_EQ(p.h->events().size(), 1u);
  EXPECT_EQ(dump_json(p.h->events()[0]["payload"]), R"({"done":0,"total":0})");
}

TEST(AiHarness, TheFirstErrorStopsABatchRunAndEarlierImagesKeepTheirBoxes) {
  CloudProject p;
  p.pictures(17);
  // The first answer at once, the second late, the third (the quick worker's next batch) fails:
  // the late answer is discarded.
  json three = json::array();
  for (int i = 0; i < 8; ++i)
    three.push_back({{"detections", {{{"box", {0, 0, 500, 500}}, {"name", "helmet"}, {"confidence", 0.9}}}}});
  p.fake.script({{"POST /v1/detect/batch",
                  json::array({{{"json", three}}, {{"delay", 2}, {"json", three}}, {{"status", 500}, {"json", {{"message", "boom"}}}}})}});
  EXPECT_EQ(p.h->error("ai_prelabel_all", {{"model", "m1"}, {"conf", 0.5}}),
            "批量预标注中途停下，已预标注 8 张：澄眺 AI 返回错误（500）：boom");
  EXPECT_EQ(p.count("SELECT COUNT(DISTINCT image_id) FROM annotations WHERE source = 'ai'"), 8);

  // The mode way stops at the image that failed, naming it.
  p.db->execute("DELETE FROM annotations").value();
  p.fake.script({{"POST /v1/detect-classes",
                  json::array({json{{"json", {{"detections", three[0]["detections"]}}}}, json{{"json", {{"detections", three[0]["detections"]}}}},
                               json{{"status", 500}, {"json", {{"message", "boom"}}}}})}});
  EXPECT_EQ(p.h->error("ai_prelabel_all", {{"model", "classes"}, {"conf", 0.5}}),
            "第 3 张出错，已预标注 2 张：澄眺 AI 返回错误（500）：boom");
  EXPECT_EQ(p.count("SELECT COUNT(DISTINCT image_id) FROM annotations WHERE source = 'ai'"), 2);
}

}  // namespace ai_harness_test
