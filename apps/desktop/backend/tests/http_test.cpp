/*
 * Exercises the HTTP client against local test servers: downloads to a file, page reads, general
 * requests, and the helpers for sizes, redirects and origins. Routes on a `SiteServer` decide how
 * a reply is paced, cut or redirected; the test then looks at the returned result, the files on
 * disk, the progress reports, or the server's own request log. Downloads write to a `.part` file
 * beside the target, so many checks concern which of the two files exists afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "fake_runtime.hpp"
#include "support/http.hpp"
#include "site_server.hpp"
#include "support/fs_util.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace http_test {

using namespace tagloom;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// One progress call together with its arrival time, which the throttling check needs.
struct Report {
  uint64_t downloaded, total, speed;
  std::chrono::steady_clock::time_point at;
};

struct Reports {
  std::vector<Report> list;
  // The callback captures `this`, so the object must stay in place and outlive the download it is
  // passed to.
  DownloadProgress fn() {
    return [this](uint64_t d, uint64_t t, uint64_t s) { list.push_back({d, t, s, std::chrono::steady_clock::now()}); };
  }
};

// Repeats the letters a to w. The period of 23 shares no factor with power-of-two block sizes:
// byte 65536 is 'j', not 'a', so a lost or repeated block changes the text.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The short stall limit lets a silent server fail a test in about two seconds.
DownloadOptions quick(std::optional<std::string> sha = std::nullopt) {
  DownloadOptions o;
  o.sha256 = std::move(sha);
  o.stall = 2s;
  o.connect = 5s;
  return o;
}
}  // namespace

// Only the last extension is replaced, so the dots inside "2.8.0" survive; a name without an
// extension gets `.part` appended.
TEST(HttpDownload, PartFileNames) {
  EXPECT_EQ(part_path("/w/torch-2.8.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl"),
            fs::path("/w/torch-2.8.0+cu128-cp311-cp311-manylinux_2_28_x86_64.part"));
  EXPECT_EQ(part_path("/w/ffmpeg-download.zip"), fs::path("/w/ffmpeg-download.part"));
  EXPECT_EQ(part_path("/w/uv"), fs::path("/w/uv.part"));
}

TEST(HttpDownload, ReportsAreThrottledAndEndWithTheAverage) {
  testkit::SiteServer site;
  std::string body = pattern(12 * 65536);
  // A trickle of 12 pieces over about 1.2 s, with and without a length.
  site.serve("/len", body, {{"chunk", 65536}, {"every", 0.1}});
  site.serve("/nolen", body, {{"chunk", 65536}, {"every", 0.1}, {"length", false}});
  for (bool length : {true, false}) {
    testkit::TempDir dir;
    Reports r;
    fs::path target = dir.path() / "deep/er/file.whl";  // folders made on the way
    auto ok = download_to_file(site.url(length ? "/len" : "/nolen"), target, r.fn(), quick());
    ASSERT_TRUE(ok) << ok.error().cause;
    EXPECT_EQ(read_file(target).value_or(""), body);
    EXPECT_FALSE(fs::exists(part_path(target)));
    ASSERT_GE(r.list.size(), 2u) << "some intermediate reports";
    EXPECT_LT(r.list.size(), 12u) << "fewer reports than pieces";
    // The last report is left out because it follows other rules: it may come sooner than 300 ms
    // after the one before, and its speed is the average.
    for (size_t i = 0; i + 1 < r.list.size(); ++i) {
      // Without a length from the server the total is unknown and reported as 0 until the final
      // report.
      EXPECT_EQ(r.list[i].total, length ? body.size() : 0u);
      EXPECT_GT(r.list[i].speed, 0u);
      if (i > 0) {
        EXPECT_GE(r.list[i].at - r.list[i - 1].at, 300ms) << "at most one report per 300 ms";
      }
      if (i > 0) {
        EXPECT_GE(r.list[i].downloaded, r.list[i - 1].downloaded);
      }
    }
    auto& last = r.list.back();
    EXPECT_EQ(last.downloaded, body.size());
    // Holds for both routes: at the end the total is the number of bytes received, even when no
    // length was sent.
    EXPECT_EQ(last.total, body.size());
    // The average over a transfer of at least 1.1 s: below the size per second.
    EXPECT_LT(last.speed, body.size());
    EXPECT_GT(last.speed, 0u);
  }
}

// A transfer too short for an intermediate report still gives the final one. For an empty body its
// speed is 0, with no division by a tiny elapsed time showing through.
TEST(HttpDownload, EmptyAndQuickBodiesGiveOneReport) {
  testkit::SiteServer site;
  site.route("/empty", {{"body", ""}, {"length", false}});
  site.route("/small", {{"body", "tiny"}});
  testkit::TempDir dir;
  Reports r;
  ASSERT_TRUE(download_to_file(site.url("/empty"), dir.path() / "e.bin", r.fn(), quick()));
  ASSERT_EQ(r.list.size(), 1u);
  EXPECT_EQ(r.list[0].downloaded, 0u);
  EXPECT_EQ(r.list[0].total, 0u);
  EXPECT_EQ(r.list[0].speed, 0u);
  // The "?" fallback keeps an unreadable or absent file from passing as an empty one.
  EXPECT_EQ(read_file(dir.path() / "e.bin").value_or("?"), "");

  Reports r2;
  ASSERT_TRUE(download_to_file(site.url("/small"), dir.path() / "s.bin", r2.fn(), quick()));
  ASSERT_EQ(r2.list.size(), 1u);
  EXPECT_EQ(r2.list[0].downloaded, 4u);
  EXPECT_EQ(r2.list[0].total, 4u);
}

// Each case starts with an older file at the target path. A failed download must leave that file
// as it was, and a successful one must replace it.
TEST(HttpDownload, FailuresKeepTheTargetAndSayWhy) {
  testkit::SiteServer site;
  std::string body = pattern(3 << 20);
  site.route("/start", {{"redirect", "/hop"}});
  // An absolute address, while `/start` redirects with a bare path, so both forms are followed on
  // the way to the 404.
  site.route("/hop", {{"redirect", site.url("/missing")}});
  site.serve("/break", body, {{"break_after", 1 << 20}});
  // The silence lasts 20 s, far beyond the 2 s limit from `quick`, so the limit is what ends the
  // transfer.
  site.serve("/stall", body, {{"stall_after", 1000}, {"stall_for", 20}});
  // The limit applies to the gap between bytes, here 0.25 s, not to the whole transfer.
  site.serve("/trickle", pattern(15), {{"chunk", 1}, {"every", 0.25}});  // about 3.7 s, more than the stall limit
  site.serve("/ok", body);
  site.route("/ftp", {{"redirect", "ftp://127.0.0.1/file"}});
  site.route("/loop", {{"redirect", "/loop"}});
  std::string good = sha256_hex(body);
  std::string wrong = sha256_hex("something else");
  std::string upper = good;
  // The cast matters because `toupper` is undefined for negative values other than EOF, and `char`
  // may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> sha;
    std::optional<ErrorKind> kind;  // none: success
    std::string error;              // "" = not checked; "@host" stands for the server's base
    // Checked only for failing cases. Transfers cut off midway keep their partial data; a bad
    // status, a wrong digest or a refused redirect leaves none.
    bool part_left;
  };
  std::vector<Case> cases = {
      {"404 after two redirects", "/start", std::nullopt, ErrorKind::Message,
       "@host/missing: status code 404 (redirected from @host/start)", false},
      {"404 straight", "/missing", std::nullopt, ErrorKind::Message, "@host/missing: status code 404", false},
      {"break in the middle", "/break", std::nullopt, ErrorKind::Io, "", true},
      {"stall", "/stall", std::nullopt, ErrorKind::Io, "@host/stall: 2 秒没有收到数据", true},
      {"a trickle outlasting the stall limit", "/trickle", std::nullopt, std::nullopt, "", false},
      {"right digest", "/ok", good, std::nullopt, "", false},
      {"right digest in capitals", "/ok", upper, std::nullopt, "", false},
      {"wrong digest", "/ok", wrong, ErrorKind::Message, "文件校验不通过：target.whl", false},
      {"a digest that is not one", "/ok", "abc", ErrorKind::Message, "文件校验不通过：target.whl", false},
      {"redirect to ftp", "/ftp", std::nullopt, ErrorKind::Message,
       "@host/ftp: 不跟随跳转到 ftp://127.0.0.1/file（只接受 http 和 https）", false},
      {"redirect loop", "/loop", std::nullopt, ErrorKind::Message, "@host/loop: 跳转次数太多", false},
  };
  for (auto& c : cases) {
    testkit::TempDir dir;
    fs::path target = dir.path() / "target.whl";
    testkit::write_text(target, "old wheel");
    Reports r;
    auto res = download_to_file(site.url(c.path), target, r.fn(), quick(c.sha));
    if (!c.kind) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().cause;
      // The fallback equals the old content, so a target that can't be read fails here too.
      EXPECT_NE(read_file(target).value_or("old wheel"), "old wheel") << c.name;
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, *c.kind) << c.name << ": " << res.error().cause;
    std::string expect = c.error;
    // Ends because the inserted base address does not itself contain "@host".
    for (size_t at; (at = expect.find("@host")) != std::string::npos;) expect.replace(at, 5, site.base());
    if (!expect.empty()) {
      EXPECT_EQ(res.error().cause, expect) << c.name;
    }
    EXPECT_EQ(read_file(target).value_or(""), "old wheel") << c.name << ": the target is untouched";
    EXPECT_EQ(fs::exists(part_path(target)), c.part_left) << c.name;
    // The server sends 1 MiB before it breaks off, so the partial file holds something but no more
    // than that.
    if (c.name == "break in the middle") {
      auto size = fs::file_size(part_path(target));
      EXPECT_GT(size, 0u);
      EXPECT_LE(size, 1u << 20);
    }
  }
}

TEST(HttpDownload, TransportFailureWritesNothing) {
  uint16_t port;
  {
    // The server lives only inside this block. Once it is destroyed nothing should listen on the
    // port, and connecting fails.
    testkit::SiteServer gone;
    // Searching from the end finds the colon before the port, not the one after the scheme.
    port = static_cast<uint16_t>(std::stoi(gone.base().substr(gone.base().rfind(':') + 1)));
  }
  testkit::TempDir dir;
  auto r = download_to_file("http://127.0.0.1:" + std::to_string(port) + "/x", dir.path() / "x.bin", {}, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Message);
  EXPECT_TRUE(r.error().cause.starts_with("http://127.0.0.1:" + std::to_string(port) + "/x: ")) << r.error().cause;
  // Neither the target nor a `.part` file may exist, so no file is created before the connection
  // has succeeded.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Http, GetBytesAndText) {
  testkit::SiteServer site;
  // The byte 0xFF can't occur in valid UTF-8. The bytes call must return it unchanged, while the
  // text call must replace it.
  site.serve("/page", std::string("a\xff") + "b");
  site.route("/moved", {{"redirect", "/page"}});
  auto bytes = http_get_bytes(site.url("/moved"));
  ASSERT_TRUE(bytes) << bytes.error().cause;
  EXPECT_EQ(*bytes, std::string("a\xff") + "b");
  auto text = http_get_text(site.url("/page"));
  ASSERT_TRUE(text);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because a "b" directly after `\xBD` would be
  // read as another hex digit.
  EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b");
  auto missing = http_get_text(site.url("/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, site.url("/nothing") + ": status code 404");
}

// One decimal is kept by cutting, not rounding: 4999 / 1024 is 4.88 and gives "4.8 KB". A zero
// decimal is dropped, as in "64 KB".
TEST(Http, SizeText) {
  for (auto [n, text] : std::vector<std::pair<uint64_t, std::string>>{{0, "0 B"},
                                                                      {1023, "1023 B"},
                                                                      {1024, "1 KB"},
                                                                      {4999, "4.8 KB"},
                                                                      {64 << 10, "64 KB"},
                                                                      {10 << 20, "10 MB"},
                                                                      {(3ull << 30) / 2, "1.5 GB"}})
    EXPECT_EQ(size_text(n), text) << n;
}

// The scheme is compared whole and without regard to case: "HTTP" passes, "httpx" does not. Going
// from http up to https is allowed, the way down is not, and the refusal quotes the target as it
// was given.
TEST(Http, RedirectRule) {
  struct Case {
    std::string from, to;
    std::string refusal;  // "" = followed
  };
  std::vector<Case> cases = {
      {"https://a.example/x", "https://b.example/y", ""},
      {"http://a.example/x", "https://b.example/y", ""},
      {"http://a.example/x", "HTTP://b.example/y", ""},
      {"https://a.example/x", "http://b.example/y", "不从 https 跳转到 http（http://b.example/y）"},
      {"HTTPS://a.example/x", "Http://a.example/y", "不从 https 跳转到 http（Http://a.example/y）"},
      {"https://a.example/x", "ftp://a.example/y", "不跟随跳转到 ftp://a.example/y（只接受 http 和 https）"},
      {"http://a.example/x", "file:///etc/passwd", "不跟随跳转到 file:///etc/passwd（只接受 http 和 https）"},
      {"http://a.example/x", "httpx://a.example/y", "不跟随跳转到 httpx://a.example/y（只接受 http 和 https）"},
  };
  for (auto& c : cases) {
    auto why = redirect_refusal(c.from, c.to);
    EXPECT_EQ(why.value_or(""), c.refusal) << c.from << " -> " << c.to;
  }
}

TEST(Http, PagesStopAtTheCap) {
  testkit::SiteServer site;
  std::string body = pattern(64 * 1024);
  // After the first 20000 bytes the server falls silent and then drops the connection, so a
  // reader that goes past the cap fails.
  site.serve("/big", body, {{"chunk", 4096}, {"stall_after", 20000}, {"stall_for", 30}});
  site.serve("/nolen", body, {{"length", false}, {"chunk", 4096}, {"stall_after", 20000}, {"stall_for", 30}});
  site.serve("/whole", body);
  struct Case {
    std::string path;
    uint64_t cap;
    size_t size;
  };
  // Reaching the cap is a success that returns the first bytes, even when no length was sent. A
  // cap equal to the body's size or one above it returns the whole body.
  for (auto& c : std::vector<Case>{{"/big", 10000, 10000}, {"/nolen", 10000, 10000}, {"/big", 1, 1},
                                    {"/whole", body.size(), body.size()}, {"/whole", body.size() + 1, body.size()}}) {
    auto r = http_get_bytes(site.url(c.path), {std::chrono::seconds(300)}, c.cap);
    ASSERT_TRUE(r) << c.path << " " << c.cap << ": " << r.error().cause;
    EXPECT_EQ(*r, body.substr(0, c.size)) << c.path << " " << c.cap;
  }
}

namespace {
// Pairs in a vector keep the order of arrival and any repeated names, which a map would lose.
std::vector<std::pair<std::string, std::string>> headers_of(const json& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : entry.at("headers")) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return out;
}
// Names match without regard to case, and the first match wins.
std::optional<std::string> header(const json& entry, std::string_view name) {
  for (auto& [k, v] : headers_of(entry))
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}
}  // namespace

// Methods, headers in order and bodies from memory or in pieces, as the server received them.
TEST(HttpRequest, MethodsHeadersAndBodies) {
  testkit::SiteServer site;
  site.route("/r", {{"status", 201}, {"body", "made"}});
  std::string big = pattern(3 << 20);  // past libcurl's own buffers and its 100-continue size
  struct Case {
    std::string method;
    std::string body;
    bool pieces;
  };
  for (auto& c : std::vector<Case>{{"GET", "", false},
                                   {"DELETE", "", false},
                                   {"POST", "{\"a\":1}", false},
                                   {"PUT", "{\"b\":2}", false},
                                   {"POST", big, true},
                                   {"PUT", big, false}}) {
    // Leaves only this round's request in the log, so entry 0 belongs to the current case.
    site.clear_log();
    HttpRequest req;
    req.method = c.method;
    req.url = site.url("/r");
    req.headers = {"Authorization: Bearer k1", "Content-Type: application/json; charset=utf-8"};
    size_t at = 0;
    if (c.pieces) {
      // The callback can't tell how much is coming, so the size is given separately.
      req.body_size = c.body.size();
      req.read_body = [&](char* to, size_t n) -> Result<size_t> {
        // Hands out at most 70001 bytes per call, often less than asked for, so the 3 MiB body
        // takes at least 45 calls. After the last byte the count is 0.
        size_t k = std::min<size_t>({n, c.body.size() - at, 70001});
        std::memcpy(to, c.body.data() + at, k);
        at += k;
        return k;
      };
    } else {
      req.body = c.body;
    }
    auto r = http_request(req);
    std::string what = c.method + " " + std::to_string(c.body.size());
    ASSERT_TRUE(r) << what << ": " << r.error().cause;
    EXPECT_EQ(r->status, 201) << what;
    EXPECT_EQ(r->body, "made") << what;
    EXPECT_FALSE(r->read_error) << what;
    auto log = site.request_log();
    ASSERT_EQ(log.size(), 1u) << what;
    EXPECT_EQ(log[0].at("method"), c.method) << what;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 3 MiB.
    EXPECT_TRUE(log[0].at("body").get<std::string>() == c.body) << what;
    EXPECT_FALSE(header(log[0], "Expect")) << what << ": no 100-continue wait";
    auto hs = headers_of(log[0]);
    auto auth = std::find_if(hs.begin(), hs.end(), [](auto& h) { return h.first == "Authorization"; });
    auto type = std::find_if(hs.begin(), hs.end(), [](auto& h) { return h.first == "Content-Type"; });
    // Both must be found before the iterators are subtracted and dereferenced below.
    ASSERT_TRUE(auth != hs.end() && type != hs.end()) << what;
    EXPECT_LT(auth - hs.begin(), type - hs.begin()) << what << ": headers in the given order";
    EXPECT_EQ(auth->second, "Bearer k1");
  }
}

// Error statuses are replies with their body; the cap and the whole-exchange time-out.
TEST(HttpRequest, StatusesCapsAndTimeOuts) {
  testkit::SiteServer site;
  site.route("/teapot", {{"status", 418}, {"body", "{\"message\":\"no\"}"}});
  site.serve("/big", pattern(5000));
  site.serve("/nolen", pattern(5000), {{"length", false}});
  site.serve("/stall", pattern(5000), {{"stall_after", 100}, {"stall_for", 30}});
  site.route("/hang", {{"head_delay", 30}, {"body", "late"}});
  site.route("/moved", {{"redirect", "/teapot"}});

  // Leaves the redirect setting at its default, which the `/moved` check relies on.
  auto ask = [&](const std::string& path, uint64_t cap = 10 << 20, std::chrono::milliseconds t = 20s) {
    HttpRequest req;
    req.url = site.url(path);
    req.cap = cap;
    req.timeout = t;
    return http_request(req);
  };
  auto teapot = ask("/teapot");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->body, "{\"message\":\"no\"}");

  // Here a 404 is an ordinary reply, whereas `http_get_text` turns the same status into an error.
  auto missing = ask("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // No redirect is followed unless asked: the 302 is the reply.
  auto moved = ask("/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);

  for (const char* path : {"/big", "/nolen"}) {
    // A body exactly as long as the cap is complete. One byte less, 4999, sets `read_error`, and
    // the request itself still succeeds with its status; plain page reads cut the body silently
    // instead.
    auto exact = ask(path, 5000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 5000u) << path;
    EXPECT_FALSE(exact->read_error) << path;
    auto over = ask(path, 4999);
    ASSERT_TRUE(over) << path;
    EXPECT_EQ(over->status, 200);
    EXPECT_EQ(over->read_error.value_or(""), "返回的内容超过 4.8 KB") << path;
  }

  // A body that stops coming fails the read; a head that never comes fails the request.
  // Long enough for the head to arrive on a loaded machine; the body never completes.
  auto stalled = ask("/stall", 10 << 20, 4000ms);
  ASSERT_TRUE(stalled) << stalled.error().cause;
  EXPECT_EQ(stalled->status, 200);
  EXPECT_TRUE(stalled->read_error);
  // The head is held back for 30 s, well past the 1.5 s limit, so there is no status to return and
  // the whole request fails.
  auto hung = ask("/hang", 10 << 20, 1500ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::Message);
  EXPECT_TRUE(hung.error().cause.starts_with(site.url("/hang") + ": ")) << hung.error().cause;
  // Leaves out the first letter to match both "Timed out" and "timed out".
  EXPECT_NE(hung.error().cause.find("imed out"), std::string::npos) << hung.error().cause;
}

// Followed redirects: the download rule, and the caller's headers stay with the first address.
TEST(HttpRequest, RedirectsDropTheHeaders) {
  // Two servers on different ports, so the redirect leaves the first origin and each log shows
  // what that server was sent.
  testkit::SiteServer site, other;
  other.route("/pic", {{"body", "picture"}});
  site.route("/a", {{"redirect", other.url("/pic")}});
  site.route("/ftp", {{"redirect", "ftp://127.0.0.1/x"}});
  site.route("/loop", {{"redirect", "/loop"}});
  HttpRequest req;
  req.url = site.url("/a");
  req.headers = {"Authorization: Bearer secret"};
  req.redirects = HttpRedirects::Follow;
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r->body, "picture");
  // The reply carries the address that finally answered, not the one asked for.
  EXPECT_EQ(r->url, other.url("/pic"));
  EXPECT_EQ(header(site.request_log().at(0), "Authorization").value_or(""), "Bearer secret");
  EXPECT_FALSE(header(other.request_log().at(0), "Authorization"));

  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/ftp", site.url("/ftp") + ": 不跟随跳转到 ftp://127.0.0.1/x（只接受 http 和 https）"},
           {"/loop", site.url("/loop") + ": 跳转次数太多"}}) {
    // The same request is reused, so following redirects stays switched on for both paths.
    req.url = site.url(path);
    auto refused = http_request(req);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().cause, text);
  }
}

// Bad headers and unsupported addresses must fail before anything is sent. A line break inside a
// header value would start a second header line, so even a lone trailing `\r` is refused.
TEST(HttpRequest, RefusedBeforeAnyConnection) {
  testkit::SiteServer site;
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    std::string text;  // "" = only that it fails
  };
  std::vector<Case> cases = {
      {site.url("/x"), {"Authorization: Bearer a\nX-Evil: 1"}, site.url("/x") + ": 请求头里有控制字符"},
      {site.url("/x"), {"Authorization: Bearer a\r"}, site.url("/x") + ": 请求头里有控制字符"},
      {"ftp://127.0.0.1:" + site.base().substr(site.base().rfind(':') + 1) + "/x", {}, ""},
      {"file:///etc/hostname", {}, ""},
      {"", {}, ""},
      {"not a url", {}, ""},
  };
  for (auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    req.headers = c.headers;
    req.timeout = 10s;
    auto r = http_request(req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, ErrorKind::Message);
    // Holds for the empty address too, where the message simply starts with ": ".
    EXPECT_TRUE(r.error().cause.starts_with(c.url + ": ")) << r.error().cause;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().cause, c.text);
    }
    EXPECT_EQ(r.error().cause.find("Bearer a"), std::string::npos) << "the header's value is not told";
  }
  EXPECT_TRUE(site.request_log().empty()) << "nothing reached the server";
}

// An origin is scheme, host and port. Scheme and host become lower case, a left-out port is filled
// in as 443 or 80, and user name, path and query are dropped. Other schemes and bare paths have no
// origin.
TEST(Http, Origins) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://API.Example.com/v1/x?y=1", "https://api.example.com:443"},
      {"https://api.example.com:443/", "https://api.example.com:443"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"http://127.0.0.1/a", "http://127.0.0.1:80"},
      {"HTTP://h/a", "http://h:80"},
      {"https://user:pw@h:8443/a", "https://h:8443"},
      {"ftp://h/a", ""},
      {"/files/a.jpg", ""},
      {"", ""},
  };
  for (auto& [url, origin] : cases) EXPECT_EQ(http_origin(url).value_or(""), origin) << url;
}

}  // namespace http_test
