/*
 * Checks the layer that the other platform calls stand on: it takes address and key from the
 * settings, sends JSON requests and turns replies and failures into a document or an error with
 * text and status. Settings tests use a temporary folder, and the rest talk to a fake platform
 * that replies as scripted and logs what reached it. The time limit and the trusted CA are set
 * through global functions, so small guard types put them back when a test ends.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fake_platform.hpp"
#include "lib/settings.hpp"
#include "runtime/sites.hpp"
#include "support/http.hpp"
#include "test_tls.hpp"
#include "vistary/platform.hpp"

namespace vistary_platform_test {

using namespace tagloom;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// A settings folder holding aiUrl and aiKey (none: the member is left out).
struct SettingsDir {
  testkit::TempDir dir;
  void set(std::optional<std::string> url, std::optional<std::string> key) {
    lib::Settings s;
    s.ai_url = std::move(url);
    s.ai_key = std::move(key);
    testkit::write_text(dir.path() / "settings.json", lib::settings_text(s));
  }
  const fs::path& path() const { return dir.path(); }
};

const std::string kNoKey =
    "还没有填澄眺 AI 的 API Key。请到「设置 → 澄眺 AI」填写（在澄眺 AI 控制台的「API Key」页创建）";

// Sets the limit for as long as the object lives. The destructor hands back 0 even when a failed
// ASSERT leaves the test early, so the short limit cannot reach later tests.
struct TimeLimit {
  explicit TimeLimit(std::chrono::milliseconds ms) { vistary::set_platform_time_limit(ms); }
  ~TimeLimit() { vistary::set_platform_time_limit(0ms); }
};
struct TestCa {
  explicit TestCa(const fs::path& ca) { set_test_ca_file(ca); }
  ~TestCa() { set_test_ca_file({}); }
};
}  // namespace

TEST(VistaryPlatform, BaseAndKeyFromTheSettings) {
  const std::string builtin = runtime::site(runtime::Site::vistaryApi);
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  struct Case {
    std::optional<std::string> url;
    std::string base;
  };
  // Blanks at both ends are cut, the wide space U+3000 among them, and so are trailing slashes,
  // while a path such as /api stays. The built-in root replaces a text that is blank before the
  // slashes go, so "///" ends up empty and not as the built-in root.
  std::vector<Case> cases = {
      {"  http://10.0.0.5:8080/api///  ", "http://10.0.0.5:8080/api"},
      {"\u3000https://p.example/\t", "https://p.example"},
      {"   ", builtin},
      {std::nullopt, builtin},
      {"", builtin},
      {"///", ""},
  };
  for (auto& c : cases) {
    SettingsDir s;
    s.set(c.url, " k ");
    EXPECT_EQ(vistary::platform_base_url(s.path()), c.base) << c.url.value_or("(unset)");
    auto creds = vistary::require_api_key(s.path());
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->base, c.base);
    EXPECT_EQ(creds->key, "k");
  }

  // A blank key counts as none. A control character inside the key is refused before sending, as a
  // line break would end the header that carries it.
  struct KeyCase {
    std::optional<std::string> key;
    std::string error;
  };
  for (auto& c : std::vector<KeyCase>{{std::nullopt, kNoKey},
                                      {" \t\n", kNoKey},
                                      {"ab\ncd", "连不上澄眺 AI：密钥里有不能用的字符"},
                                      {"ab\x7f", "连不上澄眺 AI：密钥里有不能用的字符"}}) {
    SettingsDir s;
    s.set("not a url at all", c.key);  // the key is looked at first
    auto creds = vistary::require_api_key(s.path());
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().cause, c.error);
  }
  // A missing or broken file: the built-in root and no key.
  SettingsDir broken;
  testkit::write_text(broken.path() / "settings.json", "{\"aiKey\": ");
  EXPECT_EQ(vistary::platform_base_url(broken.path()), builtin);
  EXPECT_EQ(vistary::require_api_key(broken.path()).error().cause, kNoKey);
  SettingsDir none;
  EXPECT_EQ(vistary::platform_base_url(none.path()), builtin);
}

// What each reply becomes, and the status kept beside the text.
TEST(VistaryPlatform, RepliesAndTheirTexts) {
  testkit::FakePlatform fake;
  std::string html = "<html><body>" + std::string(1000, 'x') + "</body></html>";
  std::string chinese;
  // Three bytes a character, 900 in all. The expected cut at 600 bytes is 200 characters, the same
  // limit the HTML reply meets at 200 bytes, so the detail is measured in characters.
  for (int i = 0; i < 300; ++i) chinese += "错";
  struct Case {
    std::string name;
    json reply;
    std::string text;   // the error text; "" = success
    json value = nullptr;  // the document on success
    long status = 0;    // kept in the error
  };
  // The detail comes from message, msg or error, and from the raw body when none of them holds a
  // text. A message that is present wins even when empty, so the "no" in msg is not shown. The
  // detail is put in as it is: a {code} inside it is not filled in. A body over 10 MiB is an error
  // of its own after a 200, but after a 503 just the detail is lost. Redirects are reported and
  // not followed.
  std::vector<Case> cases = {
      {"200 object", {{"body", " {\"a\": 1}\n"}}, "", {{"a", 1}}},
      {"200 []", {{"body", "[]"}}, "", json::array()},
      {"200 null", {{"body", "null"}}, "", nullptr},
      {"200 empty", {{"body", ""}}, "澄眺 AI 返回的不是 JSON，请检查设置里的地址"},
      {"200 html", {{"body", html}}, "澄眺 AI 返回的不是 JSON，请检查设置里的地址"},
      {"302 to elsewhere", {{"redirect", "http://127.0.0.1:9/elsewhere"}},
       "澄眺 AI 的地址把请求转到了别处（302），请检查设置里的地址", nullptr, 302},
      {"200 over 10 MiB", {{"bytes", (10 << 20) + (1 << 20)}}, "读取澄眺 AI 返回失败：返回的内容超过 10 MB"},
      {"403 message", {{"status", 403}, {"json", {{"message", "IP 不在白名单"}}}},
       "澄眺 AI 拒绝了请求（403）：IP 不在白名单。请到「设置」里检查 API Key 和 IP 白名单", nullptr, 403},
      {"401 msg", {{"status", 401}, {"json", {{"msg", "bad"}}}},
       "澄眺 AI 拒绝了请求（401）：bad。请到「设置」里检查 API Key 和 IP 白名单", nullptr, 401},
      {"429 msg", {{"status", 429}, {"json", {{"msg", "太快了"}}}}, "澄眺 AI 额度不足或调用太频繁：太快了", nullptr, 429},
      {"402 error", {{"status", 402}, {"json", {{"error", "没额度"}}}}, "澄眺 AI 额度不足或调用太频繁：没额度", nullptr, 402},
      {"502 html", {{"status", 502}, {"body", html}}, "澄眺 AI 返回错误（502）：" + html.substr(0, 200), nullptr, 502},
      {"500 chinese text", {{"status", 500}, {"body", chinese}}, "澄眺 AI 返回错误（500）：" + chinese.substr(0, 600), nullptr, 500},
      {"404 error object", {{"status", 404}, {"body", "{\"error\":{\"why\":1}}"}},
       "澄眺 AI 返回错误（404）：{\"error\":{\"why\":1}}", nullptr, 404},
      {"418 empty message wins", {{"status", 418}, {"json", {{"message", ""}, {"msg", "no"}}}}, "澄眺 AI 返回错误（418）",
       nullptr, 418},
      {"500 {code} in the detail", {{"status", 500}, {"json", {{"message", "bad {code} {detail}"}}}},
       "澄眺 AI 返回错误（500）：bad {code} {detail}", nullptr, 500},
      {"500 array", {{"status", 500}, {"body", "[\"message\"]"}}, "澄眺 AI 返回错误（500）：[\"message\"]", nullptr, 500},
      {"503 over the cap", {{"status", 503}, {"bytes", 11 << 20}}, "澄眺 AI 返回错误（503）", nullptr, 503},
      // No detail: the sentence ends without the colon that would have led into it.
      {"404 empty", {{"status", 404}, {"body", ""}}, "澄眺 AI 返回错误（404）", nullptr, 404},
      {"500 blank message", {{"status", 500}, {"json", {{"message", " \n "}}}}, "澄眺 AI 返回错误（500）", nullptr, 500},
      {"401 empty", {{"status", 401}, {"body", ""}},
       "澄眺 AI 拒绝了请求（401）。请到「设置」里检查 API Key 和 IP 白名单", nullptr, 401},
      {"429 empty", {{"status", 429}, {"body", ""}}, "澄眺 AI 额度不足或调用太频繁", nullptr, 429},
  };
  for (auto& c : cases) {
    fake.script({{"GET /v1/account", c.reply}});
    auto r = vistary::get_platform_json(fake.url("/v1/account"), "k");
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().cause;
      EXPECT_EQ(*r, c.value) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::Message) << c.name;
    EXPECT_EQ(r.error().cause, c.text) << c.name;
    EXPECT_EQ(r.error().http_status, c.status) << c.name;
  }
}

TEST(VistaryPlatform, RequestsOnTheWire) {
  testkit::FakePlatform fake;
  fake.script({{"POST /v1/x", {{"json", json::object()}}}, {"PUT /v1/y", {{"json", json::object()}}}});
  // b stands before a on purpose: the body must go out in the order given, unsorted and with the
  // Chinese text unescaped.
  json body = {{"b", 1}, {"a", {{"z", "中文"}, {"y", nullptr}}}};
  ASSERT_TRUE(vistary::post_platform_json(fake.url("/v1/x"), "key-1", body));
  ASSERT_TRUE(vistary::put_platform_json(fake.url("/v1/y"), "key-1", body));
  ASSERT_TRUE(vistary::get_platform_json(fake.url("/v1/account"), "vy-test-key"));
  auto log = fake.log();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i].at("method"), i == 0 ? "POST" : "PUT");
    EXPECT_EQ(testkit::FakePlatform::header(log[i], "Authorization").value_or(""), "Bearer key-1");
    EXPECT_EQ(testkit::FakePlatform::header(log[i], "Content-Type").value_or(""), "application/json; charset=utf-8");
    EXPECT_EQ(testkit::FakePlatform::body(log[i]), "{\"b\":1,\"a\":{\"z\":\"中文\",\"y\":null}}");
  }
  EXPECT_EQ(log[2].at("method"), "GET");
  EXPECT_EQ(log[2].at("body"), "");
  EXPECT_FALSE(testkit::FakePlatform::header(log[2], "Content-Type"));
}

TEST(VistaryPlatform, TransportFailures) {
  testkit::FakePlatform fake;
  // A head that never comes ends at the (shortened) time-out.
  {
    TimeLimit limit(1500ms);
    fake.script({{"GET /v1/account", {{"hang", true}}}});
    auto r = vistary::get_platform_json(fake.url("/v1/account"), "k");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cause.starts_with("连不上澄眺 AI：" + fake.url("/v1/account") + ": ")) << r.error().cause;
    // 0 means that no HTTP status was received.
    EXPECT_EQ(r.error().http_status, 0);
  }
  // Drops the request that hung, so that the empty log below speaks for the refused addresses
  // alone.
  fake.clear_log();
  // Not http(s), or no address at all: refused without a connection.
  std::string ftp = "ftp://127.0.0.1:" + std::to_string(fake.port());
  // The empty base leaves "/v1/account" with no host, which is what a stored address of "///"
  // would lead to.
  for (std::string base : {ftp, std::string(""), std::string("file:///etc")}) {
    auto r = vistary::get_platform_json(base + "/v1/account", "k");
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().cause.starts_with("连不上澄眺 AI：")) << r.error().cause;
  }
  EXPECT_TRUE(fake.log().empty());
}

// https keeps its checks: a certificate of the trusted CA for this host passes, a self-signed one
// or one for another name does not.
TEST(VistaryPlatform, TlsIsVerified) {
  testkit::TestCerts certs;
  // Declared after certs and so destroyed before it: the trusted file is unset while the
  // certificates still exist.
  TestCa ca(certs.ca());
  struct Case {
    std::string cert;
    bool ok;
  };
  for (auto& c : std::vector<Case>{{"good", true}, {"self", false}, {"wronghost", false}}) {
    // The certificate is given when the fake is made, so each case needs a fake of its own. The
    // client trusts the same CA throughout, and just the server's certificate changes.
    testkit::FakePlatform fake(certs.pair(c.cert));
    auto r = vistary::get_platform_json(fake.url("/v1/account"), "vy-test-key");
    EXPECT_EQ(bool(r), c.ok) << c.cert << ": " << (r ? "" : r.error().cause);
    if (!r) {
      EXPECT_TRUE(r.error().cause.starts_with("连不上澄眺 AI：")) << r.error().cause;
    }
  }
}

}  // namespace vistary_platform_test
