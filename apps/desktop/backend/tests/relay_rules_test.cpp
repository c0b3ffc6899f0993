// The tunnel's rules that need no connection: address form, secret and platform-key rules,
// frame reading, socket tokens, and how a relayed request is answered.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "runtime/sites.hpp"
#include "share/relay/relay.hpp"
#include "support/base64.hpp"

namespace tagloom::share::relay {
namespace relay_rules_test {

TEST(RelayAddress, NormalisesAsTyped) {
  struct Case {
    const char* typed;
    const char* share;
    // nullopt stands for text that is blank once trimmed, as in " \t ". That is kept apart from a
    // wrong address, because a caller reports a missing address in other words.
    std::optional<std::string> want;
  } cases[] = {
      {"  https://relay.example/base  ", "abc", "wss://relay.example/base/_host?share=abc"},
      {"http://relay.example", "s1", "ws://relay.example/_host?share=s1"},
      {"ws://relay.example:9000/x/", "s1", "ws://relay.example:9000/x/_host?share=s1"},
      {"wss://relay.example/", "s1", "wss://relay.example/_host?share=s1"},
      {"relay.example:8443", "s1", "wss://relay.example:8443/_host?share=s1"},
      {"HTTPS://relay.example", "s1", "wss://HTTPS://relay.example/_host?share=s1"},
      {"https://relay.example/", " id with space ", "wss://relay.example/_host?share= id with space "},
      {" \t ", "s1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_relay_address(c.typed, c.share), c.want) << c.typed;
}

// The port follows the scheme when none is written: 80 for ws, 443 for wss. The Host value carries
// a port when it differs from that default, so 8443 shows up in it while 80 and 443 do not.
TEST(RelayAddress, PortsHostHeaderAndFaults) {
  auto plain = parse_ws_address("ws://relay.example/_host?share=a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 80);
  EXPECT_EQ(plain->host_header(), "relay.example");
  auto tls = parse_ws_address("wss://user:pw@relay.example:8443/p/_host?share=a");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, 8443);
  EXPECT_EQ(tls->host_header(), "relay.example:8443");  // no user part
  EXPECT_EQ(tls->target, "/p/_host?share=a");
  auto v6 = parse_ws_address("wss://[::1]/_host?share=a");
  ASSERT_TRUE(v6);
  // The brackets are taken off for the host to connect to and put back by host_header(), where the
  // colons of the address would otherwise run into a port.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(v6->host_header(), "[::1]");
  for (const char* bad : {"wss://HTTPS://relay.example/_host?share=a", "wss:///_host?share=a",
                          "wss://relay.example:0/", "wss://relay.example:99999/", "wss://relay.example/_host?share= a"}) {
    auto r = parse_ws_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().cause.starts_with("中转地址不对：")) << r.error().cause;
  }
}

// A control character anywhere could end a header line of the handshake; a NUL inside brackets once
// ended the IPv6 parse early, so what followed it reached the Host line.
TEST(RelayAddress, ControlCharactersRefusedAnywhere) {
  using namespace std::string_literals;
  for (const std::string& bad :
       {"ws://[::1\0\r\nX-Injected: yes\r\nY:]:8080/r"s, "ws://[::1\0]/r"s, "ws://[::1]\r\nX: y/r"s,
        "wss://user\r\nX: y@relay.example/r"s, "wss://relay.example/r\x7f"s, "wss://relay.example/r?share=a\tb"s,
        "wss://relay.example\n/r"s}) {
    auto r = parse_ws_address(bad);
    // PrintToString escapes the control characters, so a failure shows which address was let
    // through instead of breaking the test output.
    ASSERT_FALSE(r) << testing::PrintToString(bad);
    EXPECT_TRUE(r.error().cause.starts_with("中转地址不对：")) << r.error().cause;
  }
  // The whole bracketed text is the host, byte for byte.
  auto v6 = parse_ws_address("ws://[fe80::1:2]:9000/r");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_header(), "[fe80::1:2]:9000");
}

// This answer decides whether a secret may travel over an unencrypted address, so near misses
// matter as much as hits. The whole 127.x.x.x range counts, as does its IPv4-mapped IPv6 form and
// "localhost" in mixed case. "localhost.example" guards against a prefix match, and an empty host
// is not loopback.
TEST(RelayAddress, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"10.0.0.1", "relay.example", "localhost.example", "128.0.0.1", "::2", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

// The address goes into both address fields, so one helper serves "relay" and "vistary" cases and
// the mode alone picks which field counts. The secret is filled in for each mode too, which lets a
// case show that a mode pays no heed to it.
ShareOptions relay_options(std::string url, std::string secret, std::string mode = "relay") {
  ShareOptions o;
  o.mode = std::move(mode);
  o.relayUrl = url;
  o.vistaryRelayUrl = url;
  o.relaySecret = std::move(secret);
  o.shareId = "s9";
  return o;
}

TEST(RelayTarget, SecretAndModeRules) {
  // What has to match this address is the origin, meaning scheme, host and port, and not the path.
  // "platform.example:443/other/" is accepted because it becomes a wss address on 443, the same
  // port the https address implies, while port 8443 on the same host is refused.
  const std::string platform = "https://platform.example/tagloom-relay/";
  struct Case {
    ShareOptions options;
    std::string key;
    // In an accepted case nullopt means that no Authorization header is sent at all. A secret of
    // three blanks trims to nothing and must give this, not "Bearer " with an empty value.
    std::optional<std::string> auth;  // expected Authorization when accepted
    std::string error;                // expected start of the error when refused
  } cases[] = {
      {relay_options("wss://relay.example", "   "), "", std::nullopt, ""},
      {relay_options("wss://relay.example", " s3cret "), "", "Bearer s3cret", ""},
      {relay_options("wss://relay.example", "密钥\t值"), "", "Bearer 密钥\t值", ""},
      {relay_options("wss://relay.example", "a\nb"), "", std::nullopt, "密钥里有不能用的字符"},
      {relay_options("wss://relay.example", "a\x7f"), "", std::nullopt, "密钥里有不能用的字符"},
      {relay_options("wss://relay.example", "x", "lan"), "", std::nullopt, "没有开在线模式"},
      {relay_options("wss://relay.example", "x", "Relay"), "", std::nullopt, "没有开在线模式"},
      {relay_options("  ", "x"), "", std::nullopt, "没有填中转服务器地址"},
      // In the clear, a secret goes to this machine only; without one any host is fine.
      {relay_options("ws://127.0.0.1:9/", "s"), "", "Bearer s", ""},
      {relay_options("http://localhost:9/", "s"), "", "Bearer s", ""},
      {relay_options("ws://[::1]:9/", "s"), "", "Bearer s", ""},
      {relay_options("ws://192.168.1.20:9/", "s"), "", std::nullopt, "中转地址不对：不加密的地址"},
      {relay_options("http://relay.example/", "s"), "", std::nullopt, "中转地址不对：不加密的地址"},
      {relay_options("ws://relay.example/", ""), "", std::nullopt, ""},
      // The platform key goes only to the platform relay's origin.
      {relay_options("https://platform.example/tagloom-relay/", "", "vistary"), "key1", "Bearer key1", ""},
      {relay_options("platform.example:443/other/", "", "vistary"), "key1", "Bearer key1", ""},
      {relay_options("https://evil.example/tagloom-relay/", "", "vistary"), "key1", std::nullopt,
       "中转地址不对：这不是平台的中转服务器"},
      {relay_options("https://platform.example:8443/tagloom-relay/", "", "vistary"), "key1", std::nullopt,
       "中转地址不对：这不是平台的中转服务器"},
      {relay_options("https://evil.example/tagloom-relay/", "", "vistary"), "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = prepare_relay_target(c.options, c.key, platform);
    SCOPED_TRACE(c.options.mode + " " + c.options.relayUrl + " [" + c.options.relaySecret + "]");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().cause;
      EXPECT_EQ(r->authorization, c.auth);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().cause.starts_with(c.error)) << r.error().cause;
      EXPECT_EQ(r.error().cause.find("s3cret"), std::string::npos);
    }
  }
}

// What a share refuses at its start and on saving: only what no reconnect could mend.
TEST(RelayTarget, AddressesThatCanNeverConnect) {
  // A mode that uses no relay is let through even with a broken address, as the "lan" case shows.
  // Where the address and the secret are both bad, as in the "vistary" case, the address is what
  // gets reported.
  struct Case {
    ShareOptions options;
    std::string error;  // the start of the refusal; empty when accepted
  } cases[] = {
      {relay_options("wss://relay.example/", " s3cret "), ""},
      {relay_options("wss://relay.example/a\x01b", ""), "中转地址不对：地址里有控制字符"},
      {relay_options("relay.example\x7f", ""), "中转地址不对：地址里有控制字符"},
      {relay_options("wss://relay.example:99999/", ""), "中转地址不对：端口不对"},
      {relay_options("wss://re lay.example/", ""), "中转地址不对：主机名不对"},
      {relay_options("wss://relay.example/", "a\nb"), "密钥里有不能用的字符"},
      // An address trimmed to nothing is the start's own refusal ("请填写中转服务器地址").
      {relay_options("  ", ""), ""},
      {relay_options("wss://relay.example/a\x01b", "", "lan"), ""},
      {relay_options("wss://platform.example/\x01", "a\nb", "vistary"), "中转地址不对：地址里有控制字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.mode + " " + testing::PrintToString(c.options.relayUrl));
    // This check gets the options alone, without the platform key or the platform's address, so it
    // cannot apply the origin rule. That rule is left to prepare_relay_target.
    auto r = check_relay_address(c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().cause;
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().cause.starts_with(c.error)) << r.error().cause;
    }
  }
}

// The platform's relay comes from the site table, so a build or --sites can move it; the key then
// follows the new origin and no longer goes to the old one.
TEST(RelayTarget, ThePlatformRelayIsASite) {
  // Read before the override, because the site table gives the current value afterwards. It serves
  // as the old origin further down and as the value to put back at the end.
  const std::string built = runtime::site(runtime::Site::vistaryRelay);
  EXPECT_EQ(default_vistary_relay_url(), built + "/");
  ASSERT_TRUE(runtime::apply_site_overrides(json{{"vistaryRelay", "https://relay.test.example/r/"}}));
  // A freshly made ShareOptions takes its default from the table at that moment, so an override
  // has to be applied before the options are built.
  EXPECT_EQ(ShareOptions{}.vistaryRelayUrl, "https://relay.test.example/r/");
  const std::string platform = default_relay_settings().platform_relay_url;
  EXPECT_EQ(platform, "https://relay.test.example/r/");
  EXPECT_TRUE(prepare_relay_target(relay_options("https://relay.test.example/r/", "", "vistary"), "k", platform));
  // The same key and mode as in the accepted call above; what differs is the origin. This shows
  // that the built-in address keeps no special right once the site has moved.
  auto old = prepare_relay_target(relay_options(built + "/", "", "vistary"), "k", platform);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().cause.starts_with("中转地址不对：这不是平台的中转服务器")) << old.error().cause;
  // The table is shared by the whole process, so the built address is put back for the tests that
  // run later.
  ASSERT_TRUE(runtime::apply_site_overrides(json{{"vistaryRelay", built}}));
}

// The shortened intervals are the test harness's: the program's own settings never read them.
TEST(RelaySettingsTest, TimingsComeOnlyFromTheHarness) {
  ::setenv("TAGLOOM_TEST_RELAY_TIMINGS", "5,6", 1);
  // The variable is set just around this call. The settings are read while it holds "5,6", and it
  // is gone again before anything else could pick it up.
  RelaySettings s = current_relay_settings();
  ::unsetenv("TAGLOOM_TEST_RELAY_TIMINGS");
  EXPECT_EQ(s.ping_interval, RelaySettings{}.ping_interval);
  EXPECT_EQ(s.backoff_unit, RelaySettings{}.backoff_unit);

  using ms = std::chrono::milliseconds;
  // The text is "ping,unit" in milliseconds, and each half stands by itself. A half that is
  // missing, empty, zero, negative or not a number to its end leaves that setting at its default.
  // In "12x,7" the first half is dropped whole, not read as 12, and the 7 still counts.
  struct Case {
    const char* text;
    ms ping, unit;
  } cases[] = {
      {"25000,250", ms(25000), ms(250)},
      {"100", ms(100), RelaySettings{}.backoff_unit},
      {",250", RelaySettings{}.ping_interval, ms(250)},
      {"0,-5", RelaySettings{}.ping_interval, RelaySettings{}.backoff_unit},
      {"12x,7", RelaySettings{}.ping_interval, ms(7)},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so a value left alone shows as the default and not as what the
    // case before it had set.
    RelaySettings t;
    apply_relay_timings(c.text, t);
    EXPECT_EQ(t.ping_interval, c.ping) << c.text;
    EXPECT_EQ(t.backoff_unit, c.unit) << c.text;
  }
}

// A frame needs to be a JSON object with a non-empty string as its type; otherwise nothing is
// returned. A wrong id is milder: the number 7 reads as an empty id and the frame is kept, so a
// request with such an id still gets an answer, under the id "".
TEST(TunnelFrames, ReadingRules) {
  EXPECT_FALSE(parse_tunnel_frame("not json"));
  EXPECT_FALSE(parse_tunnel_frame(R"({"type":5,"id":"a"})"));
  EXPECT_FALSE(parse_tunnel_frame(R"({"type":"","id":"a"})"));
  EXPECT_FALSE(parse_tunnel_frame(R"(["type","ready"])"));
  auto numeric_id = parse_tunnel_frame(R"({"type":"req","id":7})");
  ASSERT_TRUE(numeric_id);
  EXPECT_EQ(numeric_id->id, "");
  auto ready = parse_tunnel_frame(R"({"type":"ready","url":"https://r/x"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, "ready");
  EXPECT_EQ(ping_frame(), R"({"type":"ping"})");
  EXPECT_EQ(ws_close_frame("s1"), R"({"id":"s1","type":"ws-close"})");
  // The message travels as a string inside the frame, so JSON in it is escaped and not nested. The
  // relay can pass it on without reading it.
  EXPECT_EQ(ws_msg_frame("s1", R"({"a":1})"), R"({"data":"{\"a\":1}","id":"s1","type":"ws-msg"})");
}

// The query is cut at "&" and each part at its first "=", so "foot=no" is not taken for t and
// "x=t=1" belongs to x. The first t wins. A broken escape such as "%zz" stays as typed, "+" stays
// a plus, and a byte that is not UTF-8 becomes the replacement character.
TEST(RelaySocketToken, QueryKeyT) {
  struct Case {
    const char* path;
    const char* token;
  } cases[] = {
      {"/api/ws?t=abc&x=1", "abc"},
      {"/api/ws?x=1&t=abc", "abc"},
      {"/api/ws?foot=no&t=yes", "yes"},
      {"/api/ws?t=first&t=second", "first"},
      {"/api/ws?t=a%2Fb%2fc", "a/b/c"},
      {"/api/ws?t=a%zz%4", "a%zz%4"},
      {"/api/ws?t=a+b", "a+b"},
      {"/api/ws?t=%ff", "\xEF\xBF\xBD"},
      {"/api/ws", ""},
      {"/api/ws?x=t=1", ""},
      {"/api/ws?t=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_socket_token(c.path), c.token) << c.path;
}

// One byte string has one accepted spelling. "YQ==" and "YR==" would both give "a", but R is 17,
// or 010001, and leaves a 1 in the four spare bits, so it is refused. "YWJ=" fails in the same way
// in its two spare bits. Missing padding, white space and the URL alphabet are refused as well.
TEST(RelayRequest, Base64Rules) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},           {"YQ==", "a"},        {"YWI=", "ab"},         {"YWJj", "abc"},
      {"YQ", std::nullopt}, {"YR==", std::nullopt}, {"YWJ=", std::nullopt}, {"YW Jj", std::nullopt},
      {"YWJj\n", std::nullopt}, {"Y=Q=", std::nullopt}, {"YWJj====", std::nullopt}, {"-_==", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << c.text;
}

struct Seen {
  std::vector<RelayHttpRequest> requests;
};

// The returned function keeps a reference to seen, so seen must outlive it; the answer is copied
// in and given again for each request. A test can tell from the recorded requests whether a frame
// got as far as the router.
RequestAnswerer echo_router(Seen& seen, RelayHttpResponse answer = {}) {
  return [&seen, answer](RelayHttpRequest r) {
    seen.requests.push_back(std::move(r));
    return answer;
  };
}

// The body of a RelayReply is still plain bytes here. Base64 comes in when encode_res_frame writes
// the frame, so the error can be parsed directly.
sorted_json decoded_error(const RelayReply& reply) {
  return sorted_json::parse(reply.body);
}

TEST(RelayRequest, DefaultsHeadersAndMethod) {
  Seen seen;
  RelayHttpResponse ok;
  ok.status = 200;
  // The list mixes what is kept, dropped and repeated. ETag and content-length do not pass. Of two
  // cache-control values the later one wins, but the second content-type holds a control character
  // and is skipped, so "text/html" from the first one stays.
  ok.headers = {{"Content-Type", "text/html"}, {"ETag", "\"x\""}, {"Cache-Control", "no-store"},
                {"content-length", "2"},       {"cache-control", "max-age=60"}, {"content-type", "bad\x01"}};
  ok.body = "hi";
  auto reply = relay_reply_for(sorted_json::parse(R"({"id":"a","type":"req"})"), echo_router(seen, ok));
  ASSERT_EQ(seen.requests.size(), 1u);
  EXPECT_EQ(seen.requests[0].method, "GET");
  EXPECT_EQ(seen.requests[0].target, "/");
  EXPECT_TRUE(seen.requests[0].headers.empty());
  EXPECT_TRUE(seen.requests[0].body.empty());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers, sorted_json::parse(R"({"cache-control":"max-age=60","content-type":"text/html"})"));
  EXPECT_EQ(reply.body, "hi");
  EXPECT_EQ(encode_res_frame("a", reply),
            R"({"body":"aGk=","headers":{"cache-control":"max-age=60","content-type":"text/html"},"id":"a","status":200,"type":"res"})");

  seen.requests.clear();
  relay_reply_for(sorted_json::parse(R"({"type":"req","method":"get","path":"/api/x?y=1","body":"",
      "headers":{"authorization":"Bearer 2","Authorization":"Bearer 1","Cookie":"c=1","X-Custom":"1",
                 "accept":5,"If-None-Match":"\"e\"","Content-Type":"application/json"}})"),
                  echo_router(seen));
  ASSERT_EQ(seen.requests.size(), 1u);
  const auto& r = seen.requests[0];
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/api/x?y=1");
  // Names are lower-cased after the frame's keys have been sorted by byte, where capitals come
  // first. "Authorization" with "Bearer 1" therefore leads and "authorization" with "Bearer 2"
  // ends the list, whatever their order in the text. Cookie and X-Custom are not passed on, and
  // accept is dropped because its value is a number.
  std::vector<std::pair<std::string, std::string>> want = {{"authorization", "Bearer 1"},
                                                           {"content-type", "application/json"},
                                                           {"if-none-match", "\"e\""},
                                                           {"authorization", "Bearer 2"}};
  EXPECT_EQ(r.headers, want);
}

// The "res" frame is written by hand; it must read back as the same frame the JSON encoder
// would give, whatever the id, headers and body hold.
TEST(RelayRequest, ResFrameMatchesTheEncoder) {
  // The ids hold a quote, a backslash, a line break and non-ASCII text, which the hand-written
  // frame has to escape. The third body gives its length of 3 explicitly, since it starts with a
  // NUL.
  struct Case {
    std::string id;
    unsigned status;
    sorted_json headers;
    std::string body;
  } cases[] = {
      {"a", 200, sorted_json::object(), ""},
      {"q\"uo\\te\n", 404, sorted_json{{"content-type", "application/json"}}, "{\"error\":\"没有\"}"},
      {"编号", 500, sorted_json{{"cache-control", "no-store"}, {"content-type", "a\"b"}}, std::string("\0\xff\x01", 3)},
      {"", 304, sorted_json::object(), "ab"},
  };
  for (const auto& c : cases) {
    RelayReply reply{c.status, c.headers, c.body};
    sorted_json want = {{"body", base64_encode(c.body)}, {"headers", c.headers}, {"id", c.id}, {"status", c.status},
                        {"type", "res"}};
    // The two are compared as text and not as parsed JSON, so the order of the keys and the style
    // of escaping must agree too.
    EXPECT_EQ(encode_res_frame(c.id, reply), encode_frame(want)) << c.id;
  }
}

// The body is checked before the method: the third case has both faults and gets the message about
// the content. In the header case JSON turns \n into a real line break, which is what gets it
// refused.
TEST(RelayRequest, Refusals) {
  struct Case {
    const char* frame;
    unsigned status;
    const char* message;
  } cases[] = {
      {R"({"type":"req","body":"YQ"})", 400, "请求内容不对"},
      {R"({"type":"req","body":"YR=="})", 400, "请求内容不对"},
      {R"({"type":"req","method":"BAD METHOD","body":"YR=="})", 400, "请求内容不对"},
      {R"({"type":"req","method":""})", 400, "请求格式不对"},
      {R"({"type":"req","method":"GE(T"})", 400, "请求格式不对"},
      {R"({"type":"req","path":""})", 400, "请求格式不对"},
      {R"({"type":"req","path":"/a b"})", 400, "请求格式不对"},
      {R"({"type":"req","headers":{"accept":"a\nb"}})", 400, "请求格式不对"},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto reply = relay_reply_for(sorted_json::parse(c.frame), echo_router(seen));
    // A refused frame must not reach the router, or a request could take effect although its
    // sender is told it was refused.
    EXPECT_TRUE(seen.requests.empty()) << c.frame;
    EXPECT_EQ(reply.status, c.status) << c.frame;
    EXPECT_EQ(reply.headers, sorted_json::parse(R"({"content-type":"application/json"})"));
    EXPECT_EQ(decoded_error(reply), sorted_json({{"error", c.message}})) << c.frame;
  }
  Seen seen;
  auto non_ascii = relay_reply_for(sorted_json::parse(R"({"type":"req","headers":{"accept":"文本"}})"), echo_router(seen));
  EXPECT_EQ(non_ascii.status, 200u);
}

// The limit counts the bytes of the body before base64. Exactly kMaxRelayedBody passes and one
// more turns the whole reply into a 500, with the image's content type replaced by that of the
// JSON error.
TEST(RelayRequest, BodyCap) {
  Seen seen;
  RelayHttpResponse big;
  big.headers = {{"content-type", "image/png"}};
  big.body.assign(kMaxRelayedBody, 'x');
  auto passes = relay_reply_for(sorted_json::parse(R"({"type":"req"})"), echo_router(seen, big));
  EXPECT_EQ(passes.status, 200u);
  EXPECT_EQ(passes.body.size(), kMaxRelayedBody);
  big.body.push_back('x');
  auto refused = relay_reply_for(sorted_json::parse(R"({"type":"req"})"), echo_router(seen, big));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.headers, sorted_json::parse(R"({"content-type":"application/json"})"));
  EXPECT_EQ(decoded_error(refused), sorted_json({{"error", "响应太大"}}));
  RelayHttpResponse broken;
  // Without this flag the same default response would be passed on with status 200, as the
  // non-ASCII case of the Refusals test shows.
  broken.body_failed = true;
  EXPECT_EQ(relay_reply_for(sorted_json::parse(R"({"type":"req"})"), echo_router(seen, broken)).status, 500u);
}

// The pump is the sole work of this io_context, so run() returns when the pump has ended and the
// caller can look at the queues at once. A pump that kept waiting would hang the test here.
void run_pump(std::string id, std::shared_ptr<TextQueue> outbound, std::shared_ptr<TextQueue> outgoing,
              std::function<bool()> quiet = {}) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, pump_relay_socket(std::move(id), std::move(outbound), std::move(outgoing), std::move(quiet)),
                        boost::asio::detached);
  io.run();
}

TEST(RelaySocketPump, ForwardsThenClosesUnlessSuperseded) {
  auto outbound = std::make_shared<TextQueue>(kSocketOutbound);
  auto outgoing = std::make_shared<TextQueue>(kOutgoingFrames);
  outbound->try_push("one");
  outbound->try_push("two");
  // Closing before the pump starts shows that texts already queued are still sent: "one", "two",
  // and then the "ws-close".
  outbound->close();
  run_pump("s1", outbound, outgoing);
  EXPECT_EQ(outgoing->try_pop(), ws_msg_frame("s1", "one"));
  EXPECT_EQ(outgoing->try_pop(), ws_msg_frame("s1", "two"));
  EXPECT_EQ(outgoing->try_pop(), ws_close_frame("s1"));
  EXPECT_EQ(outgoing->try_pop(), std::nullopt);

  auto quiet_out = std::make_shared<TextQueue>(kSocketOutbound);
  quiet_out->close();
  // When quiet returns true the pump ends without a "ws-close". The tunnel needs this when an id
  // is opened again, because a close from the old socket would hit the new one.
  run_pump("s1", quiet_out, outgoing, [] { return true; });
  EXPECT_EQ(outgoing->try_pop(), std::nullopt);

  // A closed relay queue: the pump gives up without waiting.
  auto dead = std::make_shared<TextQueue>(1);
  dead->abandon();
  auto more = std::make_shared<TextQueue>(kSocketOutbound);
  more->try_push("x");
  run_pump("s2", more, dead);
  // The pump closed this queue itself, as nothing else here touches it. That is how the socket's
  // session learns that its messages have nowhere to go.
  EXPECT_TRUE(more->closed());
}

}  // namespace relay_rules_test
}  // namespace tagloom::share::relay
