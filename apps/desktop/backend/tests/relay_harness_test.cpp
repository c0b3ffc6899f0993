// A share in mode "relay" in the harness, reached only through the test relay on 127.0.0.1: the
// real routes and the real member socket behind the tunnel.
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "share_client.hpp"
#include "support/base64.hpp"
#include "test_relay.hpp"

namespace tagloom::testkit {
namespace relay_harness_test {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

TEST(RelayHarness, MemberWorksThroughTheRelay) {
  TempDir home;
  Harness h{home.path()};
  TestRelay relay({"--secret", "s3"});
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "Relayed"}, {"task", "detect"}});
  h.ok("team_add_member", {{"name", "ann"}, {"role", "annotator"}, {"password", "pw-ann"}});
  h.ok("share_start", {{"options",
                        {{"mode", "relay"}, {"port", free_port()}, {"relayUrl", relay.url()}, {"relaySecret", "s3"}}}});
  ASSERT_TRUE(wait_until([&] { return relay.call(http::verb::get, "/api/info").first == 200; }, 20s));
  auto info = json::parse(relay.call(http::verb::get, "/api/info").second);
  EXPECT_EQ(info["project"], "Relayed");
  // The member page arrives without the server's headers; it carries its policy and referrer
  // rule itself (framing is refused by the page's own script).
  auto [page_status, page] = relay.call(http::verb::get, "/");
  EXPECT_EQ(page_status, 200);
  EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos) << page.substr(0, 600);
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self';"), std::string::npos);

  auto [status, body] = relay.call(http::verb::post, "/api/login", R"({"name":"ann","password":"pw-ann"})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(status, 200) << body;
  std::string token = json::parse(body)["token"];

  // A relayed socket: refused without a token, the presence snapshot with one, and after the
  // relay's "ws-close" the host's own once the session has cleaned up.
  relay.inject(R"({"type":"ws-open","id":"w0","path":"/api/ws?t=wrong"})");
  relay.inject(R"({"type":"ws-open","id":"w1","path":"/api/ws?t=)" + token + R"("})");
  ASSERT_TRUE(wait_until([&] { return !relay.frames_with_id("w1").empty(); }));
  EXPECT_EQ(relay.frames_with_id("w0"), std::vector<json>{json::parse(R"({"id":"w0","type":"ws-close"})")});
  auto first = relay.frames_with_id("w1")[0];
  EXPECT_EQ(first["type"], "ws-msg");
  EXPECT_NE(first["data"].get<std::string>().find("ann"), std::string::npos) << first;
  relay.inject(R"({"type":"ws-close","id":"w1"})");
  ASSERT_TRUE(wait_until([&] {
    auto f = relay.frames_with_id("w1");
    return !f.empty() && f.back()["type"] == "ws-close";
  }));
  auto hs = relay.log()["handshakes"];
  ASSERT_GE(hs.size(), 1u);
  EXPECT_EQ(hs[0]["authorization"], "Bearer s3");
}

// Stopping the share shows a member behind the relay the "closed" view: its last message goes
// through the tunnel before the tunnel closes, then the relay closes the member's socket.
TEST(RelayHarness, StopReachesTheMemberAsClosed) {
  TempDir home;
  Harness h{home.path()};
  TestRelay relay;
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "Relayed"}, {"task", "detect"}});
  h.ok("team_add_member", {{"name", "ann"}, {"role", "annotator"}, {"password", "pw-ann"}});
  h.ok("share_start", {{"options", {{"mode", "relay"}, {"port", free_port()}, {"relayUrl", relay.url()}}}});
  ASSERT_TRUE(wait_until([&] { return relay.call(http::verb::get, "/api/info").first == 200; }, 20s));
  auto [status, body] = relay.call(http::verb::post, "/api/login", R"({"name":"ann","password":"pw-ann"})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(status, 200) << body;
  std::string token = json::parse(body)["token"];

  WsClient member(static_cast<uint16_t>(relay.port()), "/api/ws?t=" + token);
  ASSERT_TRUE(member.open());
  ASSERT_TRUE(member.next_event());  // the snapshot
  h.ok("share_stop");
  std::optional<json> last;
  while (auto e = member.next_event(3000)) last = e;
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["kind"], "closed");
  EXPECT_TRUE(member.closed_frame);
}

// A relayed member socket is held to the same 4 KiB per message as a direct one: a view of
// exactly 4 KiB still counts, one byte more ends that socket, and the member's other socket
// goes on.
TEST(RelayHarness, AnOversizedRelayedMessageEndsThatSocketOnly) {
  TempDir home;
  Harness h{home.path()};
  TestRelay relay;
  h.ok("create_project", {{"parent", home.path().string()}, {"name", "Relayed"}, {"task", "detect"}});
  h.ok("team_add_member", {{"name", "ann"}, {"role", "annotator"}, {"password", "pw-ann"}});
  h.ok("share_start", {{"options", {{"mode", "relay"}, {"port", free_port()}, {"relayUrl", relay.url()}}}});
  ASSERT_TRUE(wait_until([&] { return relay.call(http::verb::get, "/api/info").first == 200; }, 20s));
  auto [status, body] = relay.call(http::verb::post, "/api/login", R"({"name":"ann","password":"pw-ann"})",
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(status, 200) << body;
  std::string token = json::parse(body)["token"];
  for (const char* id : {"w1", "w2"}) {
    relay.inject(R"({"type":"ws-open","id":")" + std::string(id) + R"(","path":"/api/ws?t=)" + token + R"("})");
    ASSERT_TRUE(wait_until([&] { return !relay.frames_with_id(id).empty(); })) << id;
  }
  // A "view" frame from the relay, padded with spaces to `size` bytes.
  auto view = [](const std::string& id, int image, size_t size = 0) {
    std::string text = R"({"type":"view","imageId":)" + std::to_string(image) + "}";
    if (size > text.size()) text.resize(size, ' ');
    return dump_json(json{{"type", "ws-msg"}, {"id", id}, {"data", text}});
  };
  // Whether socket `id` heard that ann views `image`.
  auto heard_view = [&](const std::string& id, int image) {
    for (auto& f : relay.frames_with_id(id)) {
      if (f["type"] != "ws-msg") continue;
      json e = json::parse(f["data"].get<std::string>()).value("payload", json::object());
      if (e.value("kind", "") != "presence") continue;
      for (auto& m : e["online"])
        if (m["name"] == "ann" && m["imageId"] == image) return true;
    }
    return false;
  };
  auto closed = [&](const std::string& id) {
    auto f = relay.frames_with_id(id);
    return !f.empty() && f.back()["type"] == "ws-close";
  };

  relay.inject(view("w1", 7, 4096));
  ASSERT_TRUE(wait_until([&] { return heard_view("w2", 7); }));
  EXPECT_FALSE(closed("w1"));
  relay.inject(view("w1", 8, 4097));
  ASSERT_TRUE(wait_until([&] { return closed("w1"); }));
  EXPECT_FALSE(heard_view("w2", 8));
  // Ann's other socket still counts.
  relay.inject(view("w2", 9));
  ASSERT_TRUE(wait_until([&] { return heard_view("w2", 9); }));
  EXPECT_FALSE(closed("w2"));
}

}  // namespace relay_harness_test
}  // namespace tagloom::testkit
