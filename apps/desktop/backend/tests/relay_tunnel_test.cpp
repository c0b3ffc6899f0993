// The tunnel against the test relay of testing/relay on 127.0.0.1: handshake, TLS, frames,
// relayed requests and sockets, reconnecting. The collaboration server is stood in by small fakes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <thread>

#include "fake_runtime.hpp"
#include "lib/app_handle.hpp"
#include "share/relay/relay.hpp"
#include "share/server/auth.hpp"
#include "support/base64.hpp"
#include "support/process.hpp"
#include "test_relay.hpp"

namespace tagloom::share::relay {
namespace relay_tunnel_test {

using namespace std::chrono_literals;
using testkit::kSystemPython;
using testkit::kTestingDir;
using testkit::TestRelay;
using testkit::wait_until;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The share's side: a session record, fake routes, a fake member socket and the status log.
struct Host {
  // Declared before the session that is built from it, so it is destroyed after this object's hold
  // on the session is gone.
  lib::HeadlessApp app;
  std::shared_ptr<ShareSession> share;
  RelayServices services;
  RelaySettings settings = default_relay_settings();
  // Guards statuses, which the tunnel's side appends to while the test thread reads copies through
  // seen().
  std::mutex mu;
  std::vector<RelayStatus> statuses;
  // This counts the fake sockets running now, while opened counts those started so far and never
  // goes down. The second one gives each socket its own number.
  std::atomic<int> open_sockets{0};
  std::atomic<int> opened{0};
  // Set to false, it makes the fake sockets leave their messages in the queue, which is how a
  // stalled member is played.
  std::atomic<bool> socket_reads{true};
  std::thread tunnel;

  explicit Host(ShareOptions options) {
    // A share without an id becomes "share1", which the handshake test then finds in the request
    // path.
    options.shareId = options.shareId.empty() ? "share1" : options.shareId;
    share = std::make_shared<ShareSession>(app, nullptr, options);
    // One minute is longer than these tests run, so no ping mixes with the frames they count. The
    // pinging test sets its own interval.
    settings.ping_interval = 60s;
    // The retry texts count units and call them seconds, so "2 秒" is a wait of 20 ms here. Tests
    // that must not see a second attempt raise the unit.
    settings.backoff_unit = 10ms;
    settings.platform_relay_url = "";
    services.take_router = [](ShareSession&) -> RequestAnswerer {
      return [](RelayHttpRequest r) {
        RelayHttpResponse res;
        // This blocks the thread that answers the request. A quick request sent after it can get
        // through first only if answers do not wait for each other.
        if (r.target.starts_with("/slow")) std::this_thread::sleep_for(400ms);
        if (r.target == "/" && r.method == "GET") {
          res.headers = {{"content-type", "text/html; charset=utf-8"}, {"etag", "\"1\""}};
          res.body = "<!doctype html><title>Tagloom</title>";
          return res;
        }
        res.headers = {{"content-type", "application/json"}};
        // Sends back what arrived, so a test reads from the reply which method, target, headers
        // and body survived the way through the relay.
        json seen = {{"method", r.method}, {"target", r.target}, {"body", r.body}, {"headers", json::array()}};
        for (auto& [k, v] : r.headers) seen["headers"].push_back({k, v});
        res.body = seen.dump();
        return res;
      };
    };
    services.resolve_session = [](ShareSession&, const std::string& token) -> std::optional<team::Member> {
      if (token != "good") return std::nullopt;
      team::Member m;
      m.id = 7;
      m.name = "ann";
      m.role = "annotator";
      return m;
    };
    // Stands in for the member socket session: presence and a lock while open, a snapshot first,
    // an echo of every message, "bye" as the last message on stop, the clean-up at the end.
    services.run_socket = [this](team::Member m, std::shared_ptr<ShareSession> s, std::string,
                                 std::shared_ptr<TextQueue> in, std::shared_ptr<TextQueue> out) {
      return fake_socket(std::move(m), std::move(s), std::move(in), std::move(out));
    };
    // The status is copied under relay_mu, and that lock is released before mu is taken. The two
    // are never held together here, so no lock order can arise between them.
    services.emit_status = [this](ShareSession& s) {
      RelayStatus copy;
      {
        std::lock_guard lock(s.relay_mu);
        copy = s.relay;
      }
      std::lock_guard lock(mu);
      statuses.push_back(copy);
    };
  }
  asio::awaitable<void> fake_socket(team::Member m, std::shared_ptr<ShareSession> s, std::shared_ptr<TextQueue> in,
                                    std::shared_ptr<TextQueue> out) {
    ++open_sockets;
    int n = ++opened;
    {
      std::lock_guard lock(s->presence_mu);
      // The key joins member and socket number, so 7 and the first socket give 701. Two sockets of
      // one member thus have separate entries, and the end of one does not remove the other's.
      auto& e = s->presence[m.id * 100 + n];
      e.memberId = m.id;
      e.name = m.name;
    }
    {
      std::lock_guard lock(s->locks_mu);
      s->locks[n] = ImageLock{m.name, {}, m.id};
    }
    asio::steady_timer nap(co_await asio::this_coro::executor);
    // Sent after presence and lock are in place, so a test that has seen the snapshot can count on
    // both.
    co_await push_frame(out, R"({"name":"presence","payload":{"online":[{"memberId":7}]}})");
    while (true) {
      // The flag is looked at before the queue, so messages still waiting at a stop are not echoed
      // and "bye" is the last text pushed.
      if (s->stop_flag.load()) {
        co_await push_frame(out, "bye");
        break;
      }
      std::optional<std::string> text;
      if (socket_reads.load()) text = in->try_pop();
      if (!text) {
        // A socket that does not read would leave its messages in the queue for good, so it looks
        // at closed() alone. One that reads gets here after finding the queue empty and asks for
        // finished().
        if (socket_reads.load() ? in->finished() : in->closed()) break;
        nap.expires_after(5ms);
        // as_tuple hands back the timer's error as a value instead of throwing it, so the clean-up
        // below is not skipped because of the timer.
        co_await nap.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // A failed push means the outbound side is gone, so the socket leaves the loop and goes on
      // to its clean-up.
      if (!co_await push_frame(out, "echo:" + *text)) break;
    }
    {
      std::lock_guard lock(s->presence_mu);
      s->presence.erase(m.id * 100 + n);
    }
    {
      std::lock_guard lock(s->locks_mu);
      s->locks.erase(n);
    }
    // Counted down after both clean-ups. A test that waits for open_sockets to reach 0 can then
    // check presence() and locks() without waiting again.
    --open_sockets;
  }
  ~Host() {
    stop();
    // The fake sockets work on members of this object, so it gives them up to five seconds to
    // finish before those members go away.
    wait_until([&] { return open_sockets == 0; }, 5s);
  }

  // run_relay_tunnel runs until the share stops, hence a thread of its own. Tests change services
  // and settings before this call, because the thread reads them; socket_reads is atomic and has
  // no such limit.
  void start() {
    tunnel = std::thread([this] { run_relay_tunnel(share, services, settings); });
  }
  // As stop_share does: flag, wake-ups, then "off".
  void stop() {
    // The flag comes before the wake-up, so that a wait ended by it finds the flag already set.
    share->stop_flag = true;
    share->wake.notify();
    // Tests call stop() and the destructor calls it again; joinable() makes the second call pass
    // over the join. The status is reset after the join, so the tunnel's thread cannot write over
    // the "off" state.
    if (tunnel.joinable()) tunnel.join();
    std::lock_guard lock(share->relay_mu);
    share->relay = RelayStatus{};
  }
  RelayStatus relay() {
    std::lock_guard lock(share->relay_mu);
    return share->relay;
  }
  std::vector<RelayStatus> seen() {
    std::lock_guard lock(mu);
    return statuses;
  }
  bool online() {
    return wait_until([&] { return relay().state == "online"; });
  }
  size_t presence() {
    std::lock_guard lock(share->presence_mu);
    return share->presence.size();
  }
  size_t locks() {
    std::lock_guard lock(share->locks_mu);
    return share->locks.size();
  }
  // The first retry text after `after` statuses.
  std::string first_error() {
    // Waits until a status with state "error" is in the log and returns the text of the earliest
    // one. If none comes within the default wait the text is empty, and the comparison in the test
    // fails.
    std::string text;
    wait_until([&] {
      for (auto& s : seen())
        if (s.state == "error") {
          text = s.error;
          return true;
        }
      return false;
    });
    return text;
  }
};

ShareOptions relay_mode(std::string url, std::string secret = "") {
  ShareOptions o;
  o.mode = "relay";
  o.relayUrl = std::move(url);
  o.relaySecret = std::move(secret);
  return o;
}

TEST(RelayTunnel, HandshakeCarriesSecretAndHostOnLoopback) {
  TestRelay relay({"--secret", "密钥 1"});
  // The address and the secret both have blanks around them, which must go, while the blank inside
  // the secret has to stay. The expected path and header below show both.
  Host host(relay_mode("  " + relay.url("ws") + "  ", "  密钥 1 "));
  host.start();
  ASSERT_TRUE(host.online());
  // This is the address the relay announces in its "ready" frame, not the one the share connected
  // to: it is http and has no /base.
  EXPECT_EQ(host.relay().url, "http://127.0.0.1:" + std::to_string(relay.port()) + "/");
  auto hs = relay.log()["handshakes"];
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["path"], "/base/_host?share=share1");
  EXPECT_EQ(hs[0]["authorization"], "Bearer 密钥 1");
  EXPECT_EQ(hs[0]["host"], "127.0.0.1:" + std::to_string(relay.port()));
  auto seen = host.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, "connecting");
  EXPECT_EQ(seen[1].state, "online");
}

TEST(RelayTunnel, RefusalsAndRelayErrors) {
  // An "error" frame with a message puts that text before the retry notice, even when it is empty,
  // so the notice then starts with the comma. A frame without any message gets a text of the
  // program's own instead.
  struct Case {
    std::vector<std::string> relay_args;
    std::string secret;
    std::string reason;  // the start of the retry text
  } cases[] = {
      {{"--secret", "right"}, "wrong", "连不上中转服务器："},
      {{"--refuse-status", "403"}, "", "连不上中转服务器："},
      {{"--error-frame", "share taken"}, "", "share taken，2 秒后重连"},
      {{"--error-frame", ""}, "", "，2 秒后重连"},
      {{"--error-no-message"}, "", "中转服务器拒绝了连接，2 秒后重连"},
      {{"--close-at-once"}, "", "和中转服务器的连接断开了，2 秒后重连"},
      // a relay killed with data of ours unread resets the connection: the same loss to the user
      {{"--reset-after", "0.3"}, "", "和中转服务器的连接断开了，2 秒后重连"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_args[0]);
    TestRelay relay(c.relay_args);
    Host host(relay_mode(relay.url(), c.secret));
    // With this unit the first retry is two seconds away, so each case is judged on a single
    // attempt.
    host.settings.backoff_unit = 1s;
    host.start();
    std::string error = host.first_error();
    EXPECT_TRUE(error.starts_with(c.reason)) << error;
    // The first case sends the secret "wrong" and is turned away. The text is shown to the user
    // and must not repeat it.
    EXPECT_EQ(error.find("wrong"), std::string::npos);
    host.stop();
  }
}

// An address that cannot make a request is told once and never retried.
TEST(RelayTunnel, AnAddressThatCannotParseIsNotRetried) {
  Host host(relay_mode("wss://relay.example/\x01x"));
  host.start();
  EXPECT_TRUE(host.first_error().starts_with("中转地址不对：地址里有控制字符")) << host.first_error();
  // Retries would come every few units (10 ms here).
  std::this_thread::sleep_for(200ms);
  // With units of 10 ms a first retry would have come after about 20 ms, so 200 ms is ample time
  // for one to show. The log must hold a single status, without even a "connecting" before it.
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, "error");
  // "重连" is the word for reconnecting. It is missing here because the text would otherwise promise
  // a retry that does not come.
  EXPECT_EQ(seen[0].error.find("重连"), std::string::npos) << seen[0].error;
  host.stop();
  EXPECT_EQ(host.relay().state, "off");
}

TEST(RelayTunnel, ReadyWithoutUrlAndNoRouter) {
  {
    TestRelay relay({"--ready-no-url"});
    Host host(relay_mode(relay.url()));
    host.start();
    ASSERT_TRUE(host.online());
    EXPECT_EQ(host.relay().url, "");
  }
  {
    TestRelay relay;
    Host host(relay_mode(relay.url()));
    // Replaced before start(), so the tunnel finds an empty answerer as it would if the
    // collaboration server were not running. It reports this and tries again like after any lost
    // connection.
    host.services.take_router = [](ShareSession&) { return RequestAnswerer{}; };
    host.settings.backoff_unit = 1s;
    host.start();
    EXPECT_EQ(host.first_error(), "协作服务没有启动，2 秒后重连");
  }
}

TEST(RelayTunnel, StaysOnlineThroughFramesItIgnores) {
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  host.start();
  ASSERT_TRUE(host.online());
  // Some of these cannot be read as frames, some have a type the host does not act on, and two
  // name a socket that was not opened. None may end the connection or draw a "ws-close".
  for (const char* f : {"not json", R"({"type":5,"id":"x"})", R"({"type":"ping"})", R"({"type":"res","id":"q"})",
                        R"({"type":"mystery"})", R"([1,2])", R"({"type":"ws-msg","id":"never"})",
                        R"({"type":"ws-close","id":"never"})"})
    relay.inject(f);
  relay.raw(2, "binary");
  relay.raw(9, "hello");  // a WebSocket ping: Beast answers it
  // This request marks the end of the ignored frames. Its answer shows that the tunnel got past
  // them, and since the id is a number it comes back under "".
  relay.inject(R"({"type":"req","id":7,"path":"/after"})");
  ASSERT_TRUE(wait_until([&] { return !relay.frames_with_id("").empty(); }));
  auto res = relay.frames_with_id("");
  EXPECT_EQ(res[0]["type"], "res");
  EXPECT_EQ(res[0]["status"], 200);
  EXPECT_EQ(host.relay().state, "online");
  for (auto& f : relay.frames()) EXPECT_NE(f["type"], "ws-close");
  // A second "ready" sets the url again.
  relay.inject(R"({"type":"ready","url":"https://public.example/x/"})");
  ASSERT_TRUE(wait_until([&] { return host.relay().url == "https://public.example/x/"; }));
}

TEST(RelayTunnel, PingsOnlyWhenTheRelayIsQuiet) {
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  host.settings.ping_interval = 150ms;
  host.start();
  ASSERT_TRUE(host.online());
  auto pings = [&] {
    size_t n = 0;
    for (auto& f : relay.frames()) n += f["type"] == "ping";
    return n;
  };
  // 1050 ms hold seven intervals of 150 ms. The bounds of 4 and 9 leave room for a slow or uneven
  // machine.
  std::this_thread::sleep_for(1050ms);
  size_t quiet = pings();
  EXPECT_GE(quiet, 4u);
  EXPECT_LE(quiet, 9u);
  // Traffic from the relay every 50 ms: no ping leaves.
  size_t before = pings();
  // Each frame arrives well within the interval of 150 ms and starts it anew. The loop lasts at
  // least 600 ms, time for four pings on a quiet line, so the one allowed below can only be a ping
  // that was already due.
  for (int i = 0; i < 12; ++i) {
    relay.inject(R"({"type":"mystery"})");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(pings() - before, 1u);
}

TEST(RelayTunnel, MemberRequestsThroughTheRelay) {
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  host.start();
  ASSERT_TRUE(host.online());
  auto [status, page] = relay.call(http::verb::get, "/");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(page, "<!doctype html><title>Tagloom</title>");

  auto [s2, echoed] = relay.call(http::verb::post, "/api/call/x?y=1", "{\"a\":\"数据\"}",
                                 {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"},
                                  {"Cookie", "c=1"}});
  EXPECT_EQ(s2, 200);
  auto seen = json::parse(echoed);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/api/call/x?y=1");
  EXPECT_EQ(seen["body"], "{\"a\":\"数据\"}");
  // The cookie is gone and the names are lower-case, the same filter that the
  // DefaultsHeadersAndMethod test checks without a connection.
  EXPECT_EQ(seen["headers"], json::parse(R"([["authorization","Bearer tok"],["content-type","application/json"]])"));

  // Only id and type: GET "/", the start page, under that id.
  relay.inject(R"({"type":"req","id":"bare"})");
  ASSERT_TRUE(wait_until([&] { return !relay.frames_with_id("bare").empty(); }));
  auto bare = relay.frames_with_id("bare")[0];
  EXPECT_EQ(*base64_decode(bare["body"].get<std::string>()), "<!doctype html><title>Tagloom</title>");
  // The start page also sets an etag, which does not pass through the tunnel.
  EXPECT_EQ(bare["headers"], json::parse(R"({"content-type":"text/html; charset=utf-8"})"));

  // A slow answer does not hold a quick one; both keep their ids, the same id twice included.
  relay.inject(R"({"type":"req","id":"slow","path":"/slow"})");
  relay.inject(R"({"type":"req","id":"quick","path":"/quick"})");
  relay.inject(R"({"type":"req","id":"quick","path":"/quick2"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("slow").size() == 1; }));
  std::vector<std::string> order;
  // Leaves out the answer to the bare request, so what remains at the end are the three requests
  // just sent. "slow" was sent first and sleeps for 400 ms, so it must come last.
  for (auto& f : relay.frames())
    if (f["type"] == "res" && f["id"] != "bare" && f["id"] != "") order.push_back(f["id"]);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.back(), "slow");
  EXPECT_EQ(relay.frames_with_id("quick").size(), 2u);
}

TEST(RelayTunnel, LargestBodyPassesThroughTheTunnel) {
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  std::string big(kMaxRelayedBody, 'z');
  host.services.take_router = [&big](ShareSession&) -> RequestAnswerer {
    return [&big](RelayHttpRequest r) {
      RelayHttpResponse res;
      res.headers = {{"content-type", "application/octet-stream"}};
      // "/big" returns exactly the limit, any other path one byte more. Both go through the relay
      // in full, so the frame sizes along the connection are tried out as well.
      res.body = r.target == "/big" ? big : big + "z";
      return res;
    };
  };
  host.start();
  ASSERT_TRUE(host.online());
  auto [status, body] = relay.call(http::verb::get, "/big");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.size(), kMaxRelayedBody);
  auto [status2, body2] = relay.call(http::verb::get, "/bigger");
  EXPECT_EQ(status2, 500);
  EXPECT_EQ(json::parse(body2), json({{"error", "响应太大"}}));
}

TEST(RelayTunnel, RelayedSockets) {
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  host.start();
  ASSERT_TRUE(host.online());

  // Refused: only "ws-close", and later messages for it are ignored.
  relay.inject(R"({"type":"ws-open","id":"bad","path":"/api/ws?t=nope"})");
  relay.inject(R"({"type":"ws-open","id":"none","path":"/api/ws"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("none").size() == 1; }));
  relay.inject(R"({"type":"ws-msg","id":"bad","data":"x"})");
  EXPECT_EQ(relay.frames_with_id("bad"), std::vector<json>{json::parse(R"({"id":"bad","type":"ws-close"})")});

  // Accepted: the snapshot arrives as "ws-msg", messages come back in order.
  relay.inject(R"({"type":"ws-open","id":"s1","path":"/api/ws?foot=1&t=good"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("s1").size() == 1; }));
  EXPECT_EQ(relay.frames_with_id("s1")[0],
            json::parse(R"({"data":"{\"name\":\"presence\",\"payload\":{\"online\":[{\"memberId\":7}]}}","id":"s1","type":"ws-msg"})"));
  relay.inject(R"({"type":"ws-msg","id":"s1","data":"a"})");
  // A message without data is delivered as empty text and not dropped, so the echo is just
  // "echo:".
  relay.inject(R"({"type":"ws-msg","id":"s1"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("s1").size() == 3; }));
  EXPECT_EQ(relay.frames_with_id("s1")[1]["data"], "echo:a");
  EXPECT_EQ(relay.frames_with_id("s1")[2]["data"], "echo:");

  // The relay closes it: clean-up first, then one "ws-close" from the host.
  relay.inject(R"({"type":"ws-close","id":"s1"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("s1").size() == 4; }));
  EXPECT_EQ(relay.frames_with_id("s1")[3], json::parse(R"({"id":"s1","type":"ws-close"})"));
  // No wait is needed: the host sends its "ws-close" after the session has ended, and the session
  // has cleaned up by then.
  EXPECT_EQ(host.presence(), 0u);
  EXPECT_EQ(host.locks(), 0u);

  // The same id opened twice: the old socket ends without a "ws-close" that would close the new.
  relay.inject(R"({"type":"ws-open","id":"d","path":"/api/ws?t=good"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("d").size() == 1; }));
  relay.inject(R"({"type":"ws-open","id":"d","path":"/api/ws?t=good"})");
  // The second frame is the snapshot of the new socket, and one open socket means the old one has
  // ended. Without the second condition the check for a stray "ws-close" could run too early.
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("d").size() == 2 && host.open_sockets == 1; }));
  relay.inject(R"({"type":"ws-msg","id":"d","data":"still"})");
  ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("d").size() == 3; }));
  for (auto& f : relay.frames_with_id("d")) EXPECT_EQ(f["type"], "ws-msg");
  EXPECT_EQ(relay.frames_with_id("d")[2]["data"], "echo:still");

  // Three open when the connection drops: all end and clean up; nothing of them reaches the next.
  relay.inject(R"({"type":"ws-open","id":"e","path":"/api/ws?t=good"})");
  relay.inject(R"({"type":"ws-open","id":"f","path":"/api/ws?t=good"})");
  // The third socket is "d" from the step above, which is still open.
  ASSERT_TRUE(wait_until([&] { return host.open_sockets == 3 && host.presence() == 3 && host.locks() == 3; }));
  ASSERT_EQ(relay.call(http::verb::post, "/_relay/drop").first, 200);
  ASSERT_TRUE(wait_until([&] { return host.open_sockets == 0; }));
  EXPECT_EQ(host.presence(), 0u);
  EXPECT_EQ(host.locks(), 0u);
  ASSERT_TRUE(wait_until([&] { return relay.log()["handshakes"].size() == 2 && host.relay().state == "online"; }));
  // Leaves time for a late frame of the old sockets to turn up on the new connection before the
  // log is read.
  std::this_thread::sleep_for(100ms);
  json all = relay.log();
  for (auto& f : all["frames"]) {
    // The relay numbers its connections, and 2 is the one made after the drop. A frame there with
    // an old id could reach a member who has since been given that id.
    if (f["conn"] != 2) continue;
    std::string id = json::parse(f["frame"].get<std::string>()).value("id", "");
    EXPECT_TRUE(id != "d" && id != "e" && id != "f") << f;
  }
}

TEST(RelayTunnel, ServerSocketSessionOverTheTunnel) {
  // The server's own socket session behind the relay, through the adapter of the real services.
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  // Just the socket part is the server's own; the token is still resolved by the fake, which turns
  // "good" into member 7.
  host.services.run_socket = share_server_services().run_socket;
  {
    std::lock_guard lock(host.share->tokens_mu);
    // The session's table is keyed by token_key and not by the token itself. The member id has to
    // be the 7 that the fake resolver returns.
    host.share->tokens[share::token_key("good")] = 7;
  }
  host.start();
  ASSERT_TRUE(host.online());
  relay.inject(R"({"type":"ws-open","id":"m1","path":"/api/ws?t=good"})");
  ASSERT_TRUE(wait_until([&] { return !relay.frames_with_id("m1").empty(); }));
  auto first = relay.frames_with_id("m1")[0];
  EXPECT_EQ(first["type"], "ws-msg");
  EXPECT_TRUE(json::parse(first["data"].get<std::string>()).is_object()) << first;
  relay.inject(R"({"type":"ws-close","id":"m1"})");
  ASSERT_TRUE(wait_until([&] {
    auto f = relay.frames_with_id("m1");
    return f.back() == json::parse(R"({"id":"m1","type":"ws-close"})");
  }));
  EXPECT_EQ(host.presence(), 0u);
  // Counts the closes, because looking at the last frame alone would miss an earlier second one.
  size_t closes = 0;
  for (auto& f : relay.frames_with_id("m1")) closes += f["type"] == "ws-close";
  EXPECT_EQ(closes, 1u);
}

TEST(RelayTunnel, StalledSocketIsClosedAndTheLoopReadsOn) {
  TestRelay relay;
  Host host(relay_mode(relay.url()));
  host.settings.socket_room_wait = 300ms;
  host.socket_reads = false;
  host.start();
  ASSERT_TRUE(host.online());
  relay.inject(R"({"type":"ws-open","id":"slow","path":"/api/ws?t=good"})");
  ASSERT_TRUE(wait_until([&] { return host.open_sockets == 1; }));
  // One message more than the socket's queue holds. The last one finds no room, waits for up to
  // socket_room_wait, and then the socket is closed rather than the message dropped in silence.
  for (size_t i = 0; i < kSocketInbound + 1; ++i) relay.inject(R"({"type":"ws-msg","id":"slow","data":"m"})");
  // Sent behind the message that has to wait, so its answer proves that the tunnel went on reading
  // after giving up on the socket.
  relay.inject(R"({"type":"req","id":"after","path":"/x"})");
  ASSERT_TRUE(wait_until([&] { return !relay.frames_with_id("after").empty(); }));
  ASSERT_TRUE(wait_until([&] { return host.open_sockets == 0; }));
  // The pump's "ws-close" follows the session's end.
  EXPECT_TRUE(wait_until([&] {
    auto frames = relay.frames_with_id("slow");
    return !frames.empty() && frames.back() == json::parse(R"({"id":"slow","type":"ws-close"})");
  }));
}

TEST(RelayTunnel, BackoffDoublesToSixtyAndResetsAfterALongSession) {
  {
    TestRelay relay({"--close-at-once"});
    Host host(relay_mode(relay.url()));
    host.start();
    std::vector<std::string> want;
    // Each wait doubles until 64 would follow 32, where the limit of 60 takes over and stays. Six
    // waits lie before the seventh error, 122 units in all, so about 1.2 seconds at 10 ms a unit.
    for (int s : {2, 4, 8, 16, 32, 60, 60}) want.push_back("和中转服务器的连接断开了，" + std::to_string(s) + " 秒后重连");
    std::vector<std::string> errors;
    ASSERT_TRUE(wait_until(
        [&] {
          errors.clear();
          for (auto& s : host.seen())
            if (s.state == "error") errors.push_back(s.error);
          return errors.size() >= want.size();
        },
        20s));
    // More retries may have been logged by the time the wait ends, so the list is cut to the
    // length compared.
    errors.resize(want.size());
    EXPECT_EQ(errors, want);
    auto seen = host.seen();
    // Statuses come in pairs, one "connecting" and one "error" per attempt. The bound i + 1 leaves
    // out an attempt that has just begun.
    for (size_t i = 0; i + 1 < seen.size(); i += 2) {
      EXPECT_EQ(seen[i].state, "connecting");
      EXPECT_EQ(seen[i + 1].state, "error");
    }
  }
  {
    // Sessions of 0.8 units × 1000 > 60 units of 10 ms: every retry names 2 seconds again.
    TestRelay relay({"--close-after", "0.8"});
    // The connection lasts 800 ms, longer than the 600 ms that 60 units make here, so the back-off
    // starts over each time. Without the reset the second error would name 4 seconds.
    Host host(relay_mode(relay.url()));
    host.start();
    std::vector<std::string> errors;
    ASSERT_TRUE(wait_until(
        [&] {
          errors.clear();
          for (auto& s : host.seen())
            if (s.state == "error") errors.push_back(s.error);
          return errors.size() >= 3;
        },
        20s));
    for (auto& e : errors) EXPECT_EQ(e, "和中转服务器的连接断开了，2 秒后重连");
  }
}

TEST(RelayTunnel, StopEndsEveryWaitAndLeavesOff) {
  {
    // During a back-off wait.
    TestRelay relay({"--close-at-once"});
    Host host(relay_mode(relay.url()));
    // The first wait is two units, so 20 seconds. A stop that returns within two seconds must have
    // ended that wait early.
    host.settings.backoff_unit = 10s;
    host.start();
    ASSERT_FALSE(host.first_error().empty());
    auto t0 = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Taken after the stop has joined the tunnel's thread. The count has to stay the same, so no
    // status comes after "off", and the single handshake shows that the stop did not trigger
    // another attempt.
    size_t n = host.seen().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.seen().size(), n);
    EXPECT_EQ(host.relay().state, "off");
    EXPECT_EQ(relay.log()["handshakes"].size(), 1u);
  }
  {
    // While connected and online: a clean end, no "error" after it.
    TestRelay relay;
    Host host(relay_mode(relay.url()));
    host.start();
    ASSERT_TRUE(host.online());
    relay.inject(R"({"type":"ws-open","id":"s","path":"/api/ws?t=good"})");
    ASSERT_TRUE(wait_until([&] { return host.open_sockets == 1; }));
    host.stop();
    for (auto& s : host.seen()) EXPECT_NE(s.state, "error");
    EXPECT_TRUE(wait_until([&] { return host.open_sockets == 0; }));
    EXPECT_EQ(host.relay().state, "off");
  }
  {
    // While connecting to a relay that never answers the handshake.
    asio::io_context io;
    // It listens but never accepts. The system still completes the TCP connection from its
    // backlog, so the tunnel connects and then waits for a handshake answer that does not come.
    asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
    Host host(relay_mode("ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/"));
    host.start();
    ASSERT_TRUE(wait_until([&] { return host.relay().state == "connecting"; }));
    // Gives the tunnel time to get past the TCP connection, so the stop meets it in the handshake.
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(host.relay().state, "off");
  }
}

TEST(RelayTunnel, StopLetsEachSocketsLastMessageOut) {
  {
    TestRelay relay;
    Host host(relay_mode(relay.url()));
    host.start();
    ASSERT_TRUE(host.online());
    for (const char* id : {"a", "b"})
      relay.inject(std::string(R"({"type":"ws-open","path":"/api/ws?t=good","id":")") + id + "\"}");
    ASSERT_TRUE(wait_until([&] { return relay.frames_with_id("a").size() == 1 && relay.frames_with_id("b").size() == 1; }));
    host.stop();
    // Checked without a wait: by the time the tunnel's thread has ended, the sockets have ended
    // too.
    EXPECT_EQ(host.open_sockets, 0);
    for (const char* id : {"a", "b"}) {
      SCOPED_TRACE(id);
      std::vector<json> frames;
      // The three frames are the snapshot, "bye" and the "ws-close". The wait is needed because
      // the relay may log them slightly after the host has sent them.
      ASSERT_TRUE(wait_until([&] { return (frames = relay.frames_with_id(id)).size() == 3; }));
      EXPECT_EQ(frames[1], json({{"data", "bye"}, {"id", id}, {"type", "ws-msg"}}));
      EXPECT_EQ(frames[2], json({{"id", id}, {"type", "ws-close"}}));
    }
    EXPECT_EQ(host.relay().state, "off");
  }
  {
    // A relay that has stopped reading holds the stop no longer than the drain time.
    TestRelay relay({"--stall-reads"});
    Host host(relay_mode(relay.url()));
    // Bounds how long a stop waits for last messages to leave. This relay no longer takes them, so
    // without a bound the stop could wait for good.
    host.settings.stop_drain = 300ms;
    host.start();
    ASSERT_TRUE(host.online());
    relay.inject(R"({"type":"ws-open","id":"s","path":"/api/ws?t=good"})");
    ASSERT_TRUE(wait_until([&] { return host.open_sockets == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(host.open_sockets, 0);
    EXPECT_EQ(host.relay().state, "off");
  }
}

TEST(RelayTunnel, ConnectTimeout) {
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  Host host(relay_mode("ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/"));
  // The listener accepts nothing, so the attempt can end only by this limit. The long back-off
  // unit keeps a second attempt from starting during the test.
  host.settings.connect_timeout = 300ms;
  host.settings.backoff_unit = 10s;
  host.start();
  EXPECT_EQ(host.first_error(), "连不上中转服务器：连接超时，2 秒后重连");
}

// A test CA, a certificate for "localhost" signed by it, and an unrelated CA.
class TestCa {
 public:
  TestCa() {
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tagloom Test CA", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"});
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Other CA", "-keyout",
         path("other.key"), "-out", path("other.pem")});
    run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", path("server.key"), "-out",
         path("server.csr")});
    // The host name goes in through this file, since openssl x509 does not take extensions over
    // from the request by default. The stream is a temporary, so the file is written and closed
    // before the next command reads it.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
    run({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", path("ext.cnf"), "-out", path("server.pem")});
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  void run(std::vector<std::string> args) {
    // The lambda is called on the spot to put the program name in front of the arguments.
    auto r = run_and_wait([&] {
      std::vector<std::string> argv{"openssl"};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }(), 60s);
    // The result is nested twice, and both levels must hold a value before the exit code can be
    // read. Throwing from here stops the constructor, so no test runs with half of the files.
    if (!r || !*r || **r != 0) throw std::runtime_error("openssl failed");
  }
  testkit::TempDir dir_;
};

TEST(RelayTunnel, TlsVerifiesTheRelay) {
  TestCa ca;
  TestRelay relay({"--tls-cert", ca.path("server.pem"), "--tls-key", ca.path("server.key")});
  struct Case {
    std::string ca_file;
    std::string host;
    bool online;
  } cases[] = {
      {ca.path("ca.pem"), "localhost", true},
      {ca.path("other.pem"), "localhost", false},  // not signed by a trusted CA
      {ca.path("ca.pem"), "127.0.0.1", false},     // the certificate names another host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file + " " + c.host);
    // OpenSSL takes its default trusted certificates from this file. It is set before the tunnel
    // starts and declared before the host, so it stays in force until the tunnel has ended.
    testkit::EnvVar trust("SSL_CERT_FILE", c.ca_file);
    // Points to a directory that was not created, so certificates installed on the machine cannot
    // influence the result.
    testkit::EnvVar no_dir("SSL_CERT_DIR", ca.path("none"));
    Host host(relay_mode(relay.url("https", c.host), "tls-secret"));
    host.settings.backoff_unit = 10s;
    host.start();
    if (c.online) {
      ASSERT_TRUE(host.online());
      // The relay names itself by address in its "ready" frame, so this differs from the
      // "localhost" that was dialled and verified.
      EXPECT_EQ(host.relay().url, "https://127.0.0.1:" + std::to_string(relay.port()) + "/");
    } else {
      std::string error = host.first_error();
      EXPECT_TRUE(error.starts_with("连不上中转服务器：")) << error;
      // The handshake request with the secret must not go out before the certificate is accepted,
      // and the error text shown to the user must not hold it either.
      EXPECT_EQ(error.find("tls-secret"), std::string::npos);
    }
    host.stop();
  }
}

}  // namespace relay_tunnel_test
}  // namespace tagloom::share::relay
