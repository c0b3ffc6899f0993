/*
 * Runs the share commands through a harness while no share is running, so only stored options, the
 * SQLite rows and the command replies are under test. Each test starts its own harness, most of
 * them with a fresh project, sends commands with `ok` or `error`, then reads the project database
 * directly to check what was written. Options must be saved before a test relies on the host name,
 * because lock and review replies take it from the stored settings.
 */
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "support/db.hpp"

namespace share_harness_test {

using namespace tagloom;
using tagloom::testkit::Harness;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

struct SharedProject : testkit::HarnessProject {
  SharedProject() : HarnessProject("Share") {}
  // Counts by exact event name over what the harness has collected so far; it does not wait for
  // later events.
  size_t events_named(const std::string& name) {
    size_t n = 0;
    for (auto& e : h.events())
      if (e["event"] == name) ++n;
    return n;
  }
};

}  // namespace

TEST(ShareHarness, OptionsAreStoredWithTheSecretProtectedAndShownInTheStatus) {
  SharedProject p;
  json options = {{"mode", "relay"},          {"port", 9001},       {"relayUrl", "wss://relay.example/"},
                  {"relaySecret", "hunter2"}, {"hostName", "主持"}, {"watermark", true}};
  EXPECT_EQ(p.h.ok("share_save_options", {{"options", options}}), nullptr);
  std::string stored = p.value<std::string>("SELECT value FROM settings WHERE key = 'share'");
  // The secret must not appear in clear anywhere in the row, and the next check ties the `enc1:`
  // prefix to its own field.
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("relaySecret":"enc1:)"), std::string::npos) << stored;
  EXPECT_TRUE(fs::exists(p.home / ".config" / "com.dovecrest.tagloom" / "share-secret.key"));

  json st = p.h.ok("share_status");
  EXPECT_EQ(st["running"], false);
  // The status reply gives the secret back in clear, which shows that the stored form can be
  // reversed.
  EXPECT_EQ(st["options"]["relaySecret"], "hunter2");
  EXPECT_EQ(st["options"]["port"], 9001);
  EXPECT_EQ(st["options"]["hostName"], "主持");
  EXPECT_EQ(st["options"]["watermark"], true);
  // `allowAi` was not among the saved options, so this is its default.
  EXPECT_EQ(st["options"]["allowAi"], true);
  EXPECT_EQ(st["lanUrls"], json::array());
  EXPECT_EQ(dump_json(st["relay"]), R"({"state":"off","url":"","error":""})");
  EXPECT_EQ(st["online"], json::array());
  EXPECT_EQ(p.events_named("share-event") + p.events_named("share-status"), 0u);

  // A broken stored value reads as the defaults in every field.
  p.sql(R"(UPDATE settings SET value = '{"hostName":"主持","port":"9001"}' WHERE key = 'share')");
  st = p.h.ok("share_status");
  EXPECT_EQ(st["options"]["port"], 8765);
  // The stored name was well formed, yet it is dropped too: the port given as text spoils the
  // whole object.
  EXPECT_EQ(st["options"]["hostName"], "管理员");
  EXPECT_EQ(st["options"]["mode"], "lan");

  EXPECT_NE(p.h.error("share_save_options", {{"options", "x"}}).find("struct ShareOptions"), std::string::npos);
}

// An address with a control character would be refused at every connect: it is refused when the
// options are saved and when the share starts, and nothing is stored or started.
TEST(ShareHarness, ARelayAddressThatCanNeverConnectIsRefusedUpFront) {
  SharedProject p;
  p.h.ok("share_save_options", {{"options", {{"hostName", "主持"}}}});
  // Taken after a valid save, so there is a row to compare with and a refused save that overwrote
  // it would show.
  const std::string before = p.value<std::string>("SELECT value FROM settings WHERE key = 'share'");
  // The hex escape also takes in the `b`, so the address ends in the one control character 0x1b.
  json options = {{"mode", "relay"}, {"port", 9002}, {"relayUrl", "wss://relay.example/a\x01b"}};
  EXPECT_EQ(p.h.error("share_save_options", {{"options", options}}), "中转地址不对：地址里有控制字符");
  EXPECT_EQ(p.h.error("share_start", {{"options", options}}), "中转地址不对：地址里有控制字符");
  EXPECT_EQ(p.value<std::string>("SELECT value FROM settings WHERE key = 'share'"), before);
  EXPECT_EQ(p.h.ok("share_status")["running"], false);
}

TEST(ShareHarness, LockAndReviewWithoutAShare) {
  SharedProject p;
  // Image 1 is labeled by member 0, which the lock reply below shows under the host's name; there
  // is no member row for it here.
  p.sql("INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES "
        "(1, 'a.png', 1, 1, 'h', 'labeled', 0), (2, 'b.png', 1, 1, 'h', 'todo', 0);"
        "UPDATE images SET labeled_by = 0, reject_reason = '' WHERE id = 1;");
  p.h.ok("share_save_options", {{"options", {{"hostName", "主持"}}}});

  json lock = p.h.ok("share_lock", {{"imageId", 1}});
  EXPECT_EQ(dump_json(lock), R"({"holder":null,"info":{"assignee":null,"labeledBy":"主持","reviewedBy":null,"rejectReason":""}})");
  EXPECT_EQ(p.h.error("share_lock", {{"imageId", 77}}), "图片不存在");
  EXPECT_EQ(p.h.ok("share_unlock"), nullptr);

  EXPECT_EQ(p.h.ok("share_review", {{"imageId", 1}, {"pass", false}, {"reason", "  "}}), "todo");
  // In SQL, `||` with a NULL gives NULL, so this also proves that the reviewer and the reason were
  // filled in.
  EXPECT_EQ(p.value<std::string>("SELECT status || '|' || reviewed_by || '|' || reject_reason FROM images WHERE id = 1"),
            "todo|0|需要修改");
  // The target is 0, the member who labeled the image, and not the image id 1.
  EXPECT_EQ(p.value<std::string>("SELECT member_id || '|' || action || '|' || target || '|' || detail FROM activity"),
            "0|reject|0|需要修改");
  EXPECT_EQ(p.h.ok("share_review", {{"imageId", 1}, {"pass", true}, {"reason", ""}}), "reviewed");
  EXPECT_EQ(p.h.error("share_review", {{"imageId", 5}, {"pass", true}, {"reason", ""}}), "图片不存在");

  EXPECT_EQ(p.h.ok("share_stop"), nullptr);
  EXPECT_EQ(p.events_named("share-event") + p.events_named("share-status"), 0u);
}

TEST(ShareHarness, StatusAndStopWithNoProject) {
  TempDir home;
  Harness h(home.path());
  json st = h.ok("share_status");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["options"]["mode"], "lan");
  EXPECT_EQ(st["options"]["hostName"], "管理员");
  EXPECT_EQ(h.ok("share_stop"), nullptr);
  // Only some error is required here; its wording is left open.
  EXPECT_NE(h.error("share_lock", {{"imageId", 1}}), "");
  EXPECT_TRUE(h.events().empty());
}

}  // namespace share_harness_test
