// The update check's reading of versions and replies, the installer's names, the diagnostic text,
// the feedback report and its signature, the package signature check and the device id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fake_runtime.hpp"
#include "update_service.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "state/project.hpp"
#include "version.hpp"
#include "support/base64.hpp"
#include "support/blake3.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/http.hpp"
#include "update/check.hpp"
#include "update/device_id.hpp"
#include "update/diagnostics.hpp"
#include "update/feedback.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/settings.hpp"
#include "lib/updater_config.hpp"
#include "update_build.hpp"

namespace update_test {

using namespace tagloom;
using testkit::TempDir;
namespace fs = std::filesystem;

const fs::path kMinisign = fs::path(TAGLOOM_FIXTURES) / "minisign";

std::string fixture(const std::string& name) { return read_file(kMinisign / name).value(); }

// The build setting's form of a public key: the whole .pub file in base64.
std::string pubkey_setting(const std::string& name) { return base64_encode(fixture(name)); }

update::Blake2b512Digest blake2b(const std::string& bytes) {
  update::Blake2b512 h;
  h.update(bytes);
  return h.finish();
}

TEST(UpdateCheck, ParseVersionReadsThreeNumbersAndComparesThem) {
  struct Case {
    const char* latest;
    update::VersionTriple read;
    bool newer;
  } cases[] = {
      {"0.6.0", {0, 6, 0}, true},         {"v0.6.0", {0, 6, 0}, true},    {"vv0.6.0", {0, 6, 0}, true},
      {"0.5.10", {0, 5, 10}, true},       {"1", {1, 0, 0}, true},         {"0.6.x", {0, 6, 0}, true},
      {"0.5.2", {0, 5, 2}, false},        {"0.5.2-beta", {0, 5, 2}, false}, {"0.5.2.9", {0, 5, 2}, false},
      {"0.5.1", {0, 5, 1}, false},        {"V1.0.0", {0, 0, 0}, false},   {"-1.0.0", {0, 0, 0}, false},
      {"99999999999999999999.0.0", {0, 0, 0}, false},
      {" \u3000 0.6.0 \n", {0, 6, 0}, true}, {"+1.+2.3", {1, 2, 3}, true}, {"1. 2 .3", {1, 2, 3}, true},
      {"1.2 3.4", {1, 0, 4}, true},       {"1.0+build", {1, 0, 0}, true}, {"++1", {0, 0, 0}, false},
      {"", {0, 0, 0}, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(update::parse_version(c.latest), c.read) << c.latest;
    EXPECT_EQ(update::is_newer(c.latest, "0.5.2"), c.newer) << c.latest;
  }
}

TEST(UpdateCheck, SiteAddressesMoveIntoTheLanguagesFolder) {
  const std::string site = update::update_settings().maker_site;
  struct Case {
    std::string url, lang, want;
  } cases[] = {
      {site + "release/0.6.0.html", "en", site + "en/release/0.6.0.html"},
      {site + "en/release/0.6.0.html", "en", site + "en/release/0.6.0.html"},
      {site + "english/x", "en", site + "en/english/x"},
      {site + "release/0.6.0.html", "zh", site + "release/0.6.0.html"},
      {site + "release/", "zh-TW", site + "zh-TW/release/"},
      {site, "ja", site + "ja/"},
      {"https://elsewhere.example/release", "en", "https://elsewhere.example/release"},
      {"", "en", ""},
  };
  for (auto& c : cases) EXPECT_EQ(update::localize_site_url(c.url, c.lang), c.want) << c.url << " " << c.lang;
}

TEST(UpdateCheck, ReplyBecomesTheInfoOrTheUnreadableText) {
  i18n::set_language("zh");
  const std::string site_dl = update::site_download_prefix();
  const std::string host_dl = update::update_settings().release_download;
  const std::string bad = "检查更新失败：服务端返回的内容不对";
  auto info = [](const std::string& body) { return update::update_info_from_reply(body, "0.5.2", "zh"); };

  auto empty = info("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(dump_json(*empty), R"({"current":"0.5.2","latest":"0.5.2","newer":false,"url":"","notes":"","downloadUrl":"","sha256":""})");

  for (std::string body : {"null", "[]", "", " ", R"({"latest":"0.6.0")", R"({"latest":"0.6.0","latest":"0.7.0"})",
                           R"({"latest":6})", R"({"download":"x"})", R"({"download":{"url":1}})", R"({} x)",
                           R"({"notes":false})"}) {
    auto r = info(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().cause, bad) << body;
  }

  auto full = info(R"({"current":"9","newer":true,"latest":"  0.6.0 ","url":null,"notes":"修正","x":{"y":[1]},)"
                   R"("download":{"url":")" + site_dl + R"(tagloom_0.6.0_amd64.deb","sha256":" ABCDEF\u00c9 "}})");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["current"], "0.5.2");
  EXPECT_EQ((*full)["latest"], "  0.6.0 ");
  EXPECT_EQ((*full)["newer"], true);
  EXPECT_EQ((*full)["url"], "");
  EXPECT_EQ((*full)["notes"], "修正");
  EXPECT_EQ((*full)["downloadUrl"], site_dl + "tagloom_0.6.0_amd64.deb");
  EXPECT_EQ((*full)["sha256"], " abcdef\u00e9 ");

  struct Dl {
    std::string url;
    bool kept;
  } downloads[] = {
      {host_dl + "v0.6.0/tagloom_0.6.0_amd64.deb", true},
      {" " + site_dl + "a.deb", false},
      {"HTTPS://" + site_dl.substr(8) + "a.deb", false},
      {"https://elsewhere.example/download/a.deb", false},
      {site_dl, true},
      // Dot segments would climb out of the folder once the address is resolved.
      {site_dl + "../../evil.deb", false},
      {site_dl + "a/../../b.deb", false},
      {site_dl + "./a.deb", false},
      {site_dl + "%2e%2e/%2E%2E/evil.deb", false},
      {site_dl + ".%2e/evil.deb", false},
      {site_dl + "..%2fevil.deb", false},
      {site_dl + "..\\evil.deb", false},
      {host_dl + "v0.6.0/../../../../evil.deb", false},
      {site_dl + "..", false},
      // Dots that are part of a name, or of the query, stay.
      {site_dl + "tagloom..0.6.0.deb", true},
      {site_dl + "...deb", true},
      {site_dl + "a.deb?from=../x", true},
      {site_dl + "%2e%2e%2e.deb", true},
  };
  for (auto& d : downloads) {
    auto r = info(dump_json(json{{"latest", "0.6.0"}, {"download", {{"url", d.url}, {"sha256", "AA"}}}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["downloadUrl"], d.kept ? d.url : "") << d.url;
    EXPECT_EQ((*r)["sha256"], "aa");
  }
}

TEST(UpdateCheck, QueryCarriesVersionPlatformArchitectureAndId) {
  EXPECT_EQ(update::update_query("0.5.2", "x86_64", "0123456789abcdef01234567"),
            "v=0.5.2&os=linux&arch=x86_64&id=0123456789abcdef01234567");
  EXPECT_EQ(update::update_query("1.0 rc", "x86_64", "a&b=c/ü"), "v=1.0+rc&os=linux&arch=x86_64&id=a%26b%3Dc%2F%C3%BC");
}

TEST(UpdateCheck, FailureTextsLoseTheQueriesOfTheirAddresses) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:9/update?v=0.5.2&os=linux&arch=x86_64&id=0123456789abcdef01234567: Couldn't connect to server",
       "http://127.0.0.1:9/update: Couldn't connect to server"},
      {"https://b.example/u?id=1#f: status code 502 (redirected from https://a.example/update?v=1&id=2)",
       "https://b.example/u: status code 502 (redirected from https://a.example/update)"},
      {"https://a.example/update#frag: Timeout was reached", "https://a.example/update: Timeout was reached"},
      {"Could not resolve host: updates.example", "Could not resolve host: updates.example"},
      {"https://a.example/plain: x, http://b.example/q?a=1", "https://a.example/plain: x, http://b.example/q"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(update::without_queries(c.in), c.out) << c.in;
}

TEST(UpdateInstall, FileNamesStayInTheUpdateFolder) {
  struct Case {
    const char* url;
    const char* name;
    const char* part;
  } cases[] = {
      {"https://h/download/setup-1.2.0.exe", "setup-1.2.0.exe", "setup-1.2.0.part"},
      {"https://h/download/tagloom_0.6.0_amd64.deb", "tagloom_0.6.0_amd64.deb", "tagloom_0.6.0_amd64.part"},
      {"https://h/download/", "tagloom-setup", "tagloom-setup.part"},
      {"https://h/download/..", "tagloom-setup", "tagloom-setup.part"},
      {"https://h/download/.", "tagloom-setup", "tagloom-setup.part"},
      {"https://h/download/a\\..\\b.deb", "tagloom-setup", "tagloom-setup.part"},
      {"https://h/download/c:x.deb", "tagloom-setup", "tagloom-setup.part"},
      {"https://h/download/t%2F..%2Fx.deb", "t%2F..%2Fx.deb", "t%2F..%2Fx.part"},
      {"https://h/download/a.deb?x=1", "a.deb?x=1", "a.part"},
      {"https://h/download/.deb", ".deb", ".deb.part"},
  };
  for (auto& c : cases) {
    auto name = update::installer_file_name(c.url);
    EXPECT_EQ(name, c.name) << c.url;
    EXPECT_EQ(part_path(fs::path("/f") / name), fs::path("/f") / c.part) << c.url;
  }
}

TEST(UpdateInstall, OldPackagesGoNewOnesStay) {
  TempDir dir;
  auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  for (auto* n : {"tloom_0.5.0.deb", "tloom_0.5.1.part", "fresh.deb"}) testkit::write_text(dir / n, "x");
  fs::create_directories(dir / "sub");
  fs::last_write_time(dir / "tloom_0.5.0.deb", old);
  fs::last_write_time(dir / "tloom_0.5.1.part", old);
  fs::last_write_time(dir / "sub", old);
  update::clear_old_packages(dir.path());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh.deb", "sub"}));
}

TEST(UpdateInstall, ContentLengthReadsAsTotal) {
  struct Case {
    const char* header;
    uint64_t total;
  } cases[] = {{"1024", 1024}, {"+1024", 1024}, {"12a", 0}, {"", 0}, {"-1", 0}, {"++1", 0},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {" 1", 0}};
  for (auto& c : cases) EXPECT_EQ(update::content_length_total(c.header), c.total) << c.header;
}

TEST(UpdateInstall, PrivateFolderIsMadeClosedAndRefusedWhenOpenOrALink) {
  TempDir home;
  testkit::EnvVar cache("XDG_CACHE_HOME", (home / "cache").string());
  auto dir = update::private_update_folder();
  ASSERT_TRUE(dir) << dir.error().cause;
  EXPECT_EQ(*dir, home / "cache/com.dovecrest.tagloom/update");
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir->c_str(), 0750);
  auto open = update::private_update_folder();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().cause, dir->string() + ": 这个文件夹对其他用户开放");
  fs::remove(*dir);
  fs::create_directories(home / "elsewhere");
  ::chmod((home / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(home / "elsewhere", *dir);
  auto linked = update::private_update_folder();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().cause, dir->string() + ": 不是真正的文件夹（可能是链接）");
}

TEST(UpdateDiagnostics, TailLinesKeepsTheLastLines) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"a\r\nb\r\n", 150, "a\nb"},
      {"", 3, ""},
      {"\n", 3, ""},
      {"a\n\nb", 2, "\nb"},
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\nb\r", 5, "a\nb\r"},
      {"a\r\r\nb", 5, "a\r\nb"},
      {"only", 0, ""},
  };
  for (auto& c : cases) EXPECT_EQ(update::tail_lines(c.text, c.n), c.want) << c.text;
  std::string lines;
  for (int i = 1; i <= 151; ++i) lines += "line " + std::to_string(i) + "\n";
  auto tail = update::tail_lines(lines, 150);
  EXPECT_TRUE(tail.starts_with("line 2\n"));
  EXPECT_TRUE(tail.ends_with("line 151"));
}

TEST(UpdateDiagnostics, CapKeepsTheLast200000Characters) {
  std::string exact;
  for (int i = 0; i < 200000; ++i) exact += "字";
  EXPECT_EQ(update::cap_diagnostics(exact), exact);
  std::string over = "a" + exact;
  auto capped = update::cap_diagnostics(over);
  EXPECT_EQ(capped, "（前面的内容太长已省略）\n" + exact);
  EXPECT_EQ(char_count(capped), 200013u);
}

TEST(UpdateDiagnostics, HomeFoldersAndPasswordsAreMasked) {
  struct Case {
    std::optional<std::string> userprofile, home;
    std::string text, want;
  } cases[] = {
      {"C:\\Users\\dev\\", std::nullopt, "C:\\Users\\dev\\AppData C:/Users/dev/x", "~\\AppData ~/x"},
      {"C:\\Users\\dev", std::nullopt, "C:\\Users\\devops c:\\users\\dev", "~ops c:\\users\\dev"},
      {"C:\\", std::nullopt, "C:\\x", "C:\\x"},
      {std::nullopt, "/home/dev/", "/home/dev/proj and /home/dev", "~/proj and ~"},
      {std::nullopt, "/ab", "/ab/c", "/ab/c"},
      {std::nullopt, std::nullopt, "proxy http://user:s3cr%40t@proxy:8080/ failed", "proxy http://***@proxy:8080/ failed"},
      {std::nullopt, std::nullopt, "rtsp://a:b@c@cam/live and https://host/x@y", "rtsp://***@cam/live and https://host/x@y"},
      {std::nullopt, "/home/dev", "socks5://dev:pw@127.0.0.1 in /home/dev", "socks5://***@127.0.0.1 in ~"},
  };
  for (auto& c : cases) EXPECT_EQ(update::mask_diagnostics(c.text, c.userprofile, c.home), c.want) << c.text;
}

TEST(UpdateDiagnostics, LogsHoldTheEnvironmentAndTheTwoNewestRunsMasked) {
  TempDir home;
  testkit::EnvVar h("HOME", home.path().string());
  testkit::EnvVar up("USERPROFILE", std::nullopt);
  json env = {{"managed", true}, {"ready", false}, {"info", {{"torch", "2.5"}, {"python", home.path().string() + "/py"}}},
              {"gpu", {{"name", "RTX 4090"}, {"vramMb", 24564}, {"driver", "550.54"}, {"cuda", "12.4"}}},
              {"variant", "cu124"}, {"error", "代理 http://u:pw@proxy:3128 拒绝"}};
  const std::string head = std::string("Tagloom ") + TAGLOOM_VERSION + " · linux " + lib::this_build_target().arch +
                           "\n\n## 训练环境\n托管环境：true，可用：false，推荐 PyTorch：cu124\n"
                           "显卡：{\"name\":\"RTX 4090\",\"vramMb\":24564,\"driver\":\"550.54\",\"cuda\":\"12.4\"}\n"
                           "检查结果：{\"python\":\"~/py\",\"torch\":\"2.5\"}\n环境错误：代理 http://***@proxy:3128 拒绝\n";
  EXPECT_EQ(update::build_feedback_logs(env, nullptr), head);
  json bare = {{"managed", false}, {"ready", false}, {"info", nullptr}, {"gpu", nullptr}, {"variant", "cpu"}, {"error", nullptr}};
  EXPECT_TRUE(update::build_feedback_logs(bare, nullptr).ends_with("推荐 PyTorch：cpu\n"));

  fs::create_directories(home / "projects");
  auto project = images::create_project_dir(home / "projects", "p", "detect").value();
  auto add_run = [&](const std::string& dir, const std::string& status, const std::string& config) {
    project->db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES (?1, 'ultralytics', "
                        "'detect', ?2, ?3, 0)", dir, status, config).value();
  };
  add_run("r1", "done", "{}");
  add_run("r2", "failed", "not json");
  add_run("r3", "done", R"({"classes":["a"],"epochs":3,"data":")" + home.path().string() + R"(/d"})");
  testkit::write_text(project->folder / "runs/r1/log.txt", "old\n");
  testkit::write_text(project->folder / "runs/r2/error.txt", "");
  testkit::write_text(project->folder / "runs/r2/log.txt", "\xff\n");
  testkit::write_text(project->folder / "runs/r3/log.txt", "a\r\nb\r\n");
  auto text = update::build_feedback_logs(bare, project.get());
  EXPECT_TRUE(text.ends_with("\n## 当前项目\n任务：detect\n"
                             "\n### 训练 r3（done）\n配置：{\"data\":\"~/d\",\"epochs\":3}\n日志（最后 150 行）：\na\nb\n"
                             "\n### 训练 r2（failed）\n配置：null\n出错信息：\n\n"))
      << text;
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_EQ(text.find(home.path().string()), std::string::npos);
}

TEST(UpdateFeedback, ServiceTextsShowInTheUsersLanguage) {
  i18n::set_language("en");
  struct Case {
    std::string service, shown;
  } cases[] = {
      {"截图太大", i18n::translate("截图太大")},
      {"今天提交的反馈已经比较多了，明天再试吧", i18n::translate("今天提交的反馈已经比较多了，明天再试吧")},
      {"服务端发送失败: smtp 550", i18n::translate("服务端发送邮件失败，请稍后再试")},
      {"截图太大了", "截图太大了"},
      {" 截图太大", " 截图太大"},
      {"something else", "something else"},
  };
  for (auto& c : cases) EXPECT_EQ(update::feedback_error_text(c.service), c.shown) << c.service;
  EXPECT_NE(i18n::translate("截图太大"), "截图太大");

  struct Reply {
    long status;
    std::string body, text;
  } replies[] = {
      {200, "{\"error\":\"x\"}", ""},
      {204, "", ""},
      {307, "", i18n::tr("提交失败（{code}）", {{"code", "307"}})},
      {302, "<html>moved</html>", i18n::tr("提交失败（{code}）", {{"code", "302"}})},
      {101, "", i18n::tr("提交失败（{code}）", {{"code", "101"}})},
      {429, "", i18n::translate("提交太频繁，请稍后再试")},
      {429, R"({"error":"提交太频繁，请过一会儿再试"})", i18n::translate("提交太频繁，请过一会儿再试")},
      {400, R"({"error":"签名校验失败"})", i18n::translate("签名校验失败")},
      {500, R"({"error":5})", i18n::tr("提交失败（{code}）", {{"code", "500"}})},
      {502, "<html>", i18n::tr("提交失败（{code}）", {{"code", "502"}})},
  };
  for (auto& r : replies) {
    auto s = update::judge_feedback_reply(r.status, r.body);
    if (r.text.empty()) {
      EXPECT_TRUE(s) << r.status;
    } else {
      ASSERT_FALSE(s) << r.status;
      EXPECT_EQ(s.error().cause, r.text) << r.status << " " << r.body;
    }
  }
  i18n::set_language("zh");
}

TEST(UpdateFeedback, InputsOverTheLimitsAreRefused) {
  i18n::set_language("zh");
  std::string cjk2000, cjk2001;
  for (int i = 0; i < 2000; ++i) cjk2000 += "问";
  cjk2001 = cjk2000 + "问";
  std::string shot(3000000, 'A');
  struct Case {
    update::FeedbackInput in;
    std::string error;
  } cases[] = {
      {{" \t\n\u3000", {}, {}, {}}, "请先填写问题描述"},
      {{cjk2000, {}, {}, {}}, ""},
      {{cjk2001, {}, {}, {}}, "问题描述太长（最多 2000 字）"},
      {{"x", {}, "data:image/jpeg;base64," + shot, {}}, ""},
      {{"x", {}, "data:image/jpeg;base64," + shot + "A", {}}, "截图太大，请去掉截图后再提交"},
      {{"x", {}, shot + "A", {}}, "截图太大，请去掉截图后再提交"},
  };
  for (auto& c : cases) {
    auto r = update::check_feedback(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.in.message.size();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().cause, c.error);
    }
  }
}

// b3sum's keyed mode reads the 32-byte key from standard input.
std::string b3sum_keyed(const std::array<uint8_t, 32>& key, const std::string& data) {
  TempDir dir;
  testkit::write_text(dir / "key", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  testkit::write_text(dir / "data", data);
  ProcessBuilder b("/bin/sh", {"-c", "b3sum --keyed --no-names \"$1\" < \"$2\"", "sh", (dir / "data").string(),
                               (dir / "key").string()});
  auto out = run_captured(b, std::chrono::seconds(60));
  if (!out || out->out.size() < 64) return "b3sum failed";
  return out->out.substr(0, 64);
}

TEST(UpdateFeedback, KeyedBlake3MatchesB3sum) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t len : {0, 1, 64, 65, 1024, 1025, 2048, 5000, 70000}) {
    std::string data;
    for (size_t i = 0; i < len; ++i) data.push_back(static_cast<char>(i % 251));
    EXPECT_EQ(blake3_keyed_hex(key, data), b3sum_keyed(key, data)) << len;
  }
  // The keyed hasher must not disturb the fast unkeyed paths.
  std::string big(300000, 'q');
  Blake3 scalar(Blake3Path::Scalar);
  scalar.update(big);
  auto d = scalar.digest();
  EXPECT_EQ(blake3_hex(big), [&] {
    std::string s;
    for (auto b : d) s += fmt::format("{:02x}", b);
    return s;
  }());
}

TEST(UpdateFeedback, ReportIsSignedOverWhatItSends) {
  const std::string constant(64, 'a');
  update::FeedbackInput in{"  截图里的框不对 \n", std::optional<std::string>(" me@example.org "),
                           std::optional<std::string>("data:image/jpeg;base64,QUJD,REVG"),
                           std::optional<std::string>("line 1\nline 2\n")};
  auto body = update::feedback_body(in, constant, "0123456789abcdef01234567", 1766134000);
  ASSERT_TRUE(body);
  auto j = json::parse(*body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "contact", "app_version", "os", "device_id", "screenshot", "logs",
                                            "ts", "sign"}));
  EXPECT_EQ(j["message"], "截图里的框不对");
  EXPECT_EQ(j["contact"], "me@example.org");
  EXPECT_TRUE(j["os"].get<std::string>().starts_with("linux "));
  EXPECT_EQ(j["screenshot"], "QUJD,REVG");
  EXPECT_EQ(j["ts"], 1766134000);
  EXPECT_EQ(body->find(constant), std::string::npos);
  EXPECT_EQ(body->find('\n', body->find("\"ts\"")), std::string::npos);  // compact

  std::string signed_text = "1766134000\n0123456789abcdef01234567\n" + blake3_hex("截图里的框不对") + "\n" +
                            blake3_hex("QUJD,REVG") + "\n" + blake3_hex("line 1\nline 2\n");
  std::array<uint8_t, 32> key{};
  blake3_digest(constant.data(), constant.size(), key.data());
  EXPECT_EQ(j["sign"], b3sum_keyed(key, signed_text));

  // No logs and no screenshot: four lines, the last the hash of nothing; no "logs" member.
  auto bare = json::parse(update::feedback_body({"x", {}, {}, std::optional<std::string>("")}, constant, "id", 0).value());
  EXPECT_FALSE(bare.contains("logs"));
  EXPECT_EQ(bare["screenshot"], "");
  EXPECT_EQ(bare["sign"], b3sum_keyed(key, "0\nid\n" + blake3_hex("x") + "\n" + blake3_hex("")));

  // Logs of 200,101 characters go as their first 200,100.
  std::string logs;
  for (int i = 0; i < 200101; ++i) logs += "日";
  auto cut = json::parse(update::feedback_body({"x", {}, {}, logs}, constant, "id", 0).value());
  EXPECT_EQ(char_count(cut["logs"].get<std::string>()), 200100u);

  auto none = update::feedback_body(in, "", "id", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().cause, i18n::translate("这个版本没有配置反馈功能"));
}

TEST(UpdateSignature, MinisignVectorsVerifyAndEveryChangeIsRefused) {
  auto key = update::parse_minisign_pubkey(pubkey_setting("test.pub"));
  ASSERT_TRUE(key) << key.error().cause;
  const std::string package = fixture("package.bin");
  const std::string sig = fixture("package.bin.minisig");
  EXPECT_TRUE(update::verify_minisign(*key, sig, blake2b(package)));

  std::string changed = package;
  changed[3] ^= 1;
  auto lines = [&](const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(text.substr(from, nl - from));
    return out;
  };
  auto l = lines(sig);
  ASSERT_EQ(l.size(), 4u);
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += x + "\n";
    return s;
  };
  auto with_line = [&](size_t i, const std::string& text) {
    auto v = l;
    v[i] = text;
    return join(v);
  };
  auto raw = base64_decode(l[1]).value();
  std::string other_id = raw;
  other_id[2] ^= 1;
  std::string as_legacy = raw;
  as_legacy[1] = 'd';

  struct Case {
    const char* why;
    std::string sig, file;
    const char* reason;
  } cases[] = {
      {"a changed byte", sig, changed, "does not match"},
      {"another key", fixture("package.bin.other.minisig"), package, "another key"},
      {"another key id", with_line(1, base64_encode(other_id)), package, "another key"},
      {"the legacy Ed form", fixture("package.bin.legacy.minisig"), package, "prehashed"},
      {"Ed over a prehashed signature", with_line(1, base64_encode(as_legacy)), package, "prehashed"},
      {"an edited trusted comment", with_line(2, "trusted comment: tagloom 9.9.9"), package, "trusted comment"},
      {"garbage", "not a signature\n", package, "not a minisign"},
      {"empty", "", package, "not a minisign"},
      {"no global signature", join({l[0], l[1], l[2]}), package, "global"},
  };
  for (auto& c : cases) {
    auto r = update::verify_minisign(*key, c.sig, blake2b(c.file));
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().cause.find(c.reason), std::string::npos) << c.why << ": " << r.error().cause;
  }

  EXPECT_FALSE(update::parse_minisign_pubkey(""));
  EXPECT_FALSE(update::parse_minisign_pubkey(base64_encode("untrusted comment: x\nRWQ=\n")));
  EXPECT_FALSE(update::parse_minisign_pubkey("@@@"));
}

TEST(UpdateDeviceId, MadeOnceThenReadTrimmed) {
  TempDir dir;
  fs::path folder = dir / "config/com.dovecrest.tagloom";
  std::string first = update::device_id_in(folder);
  ASSERT_EQ(first.size(), 24u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_file(folder / "device.id").value(), first);
  EXPECT_EQ(update::device_id_in(folder), first);

  struct Case {
    std::string content;
    std::optional<std::string> kept;  // none: replaced by a new id
  } cases[] = {
      {"  abc\r\n", "abc"},
      {"\u3000hand written, any length \t", "hand written, any length"},
      {" \n\r\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe id", std::nullopt},
  };
  for (auto& c : cases) {
    testkit::write_text(folder / "device.id", c.content);
    std::string id = update::device_id_in(folder);
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(read_file(folder / "device.id").value(), c.content);
    } else {
      EXPECT_EQ(id.size(), 24u);
      EXPECT_EQ(read_file(folder / "device.id").value(), id);
    }
  }
  EXPECT_EQ(update::device_id_in(std::nullopt), "unknown");
}

TEST(UpdateDeviceId, UnwritableFolderGivesANewIdEachTime) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  EXPECT_NE(update::device_id_in(dir / "ro"), update::device_id_in(dir / "ro"));
  ::chmod((dir / "ro").c_str(), 0700);
}

TEST(UpdateSettings, SitesKeysFollowTheirRules) {
  struct Case {
    const char* key;
    json value;
    bool ok;
  } cases[] = {
      {"updateService", "https://u.example", true},
      {"updateService", "", true},
      {"updateService", "https://u.example/api", true},
      {"updateService", "https://u.example/", false},
      {"updateService", "http://u.example", false},
      {"updateService", "http://127.0.0.1:8080", true},
      {"updateService", "https://u.example?x", false},
      {"makerSite", "https://m.example/", true},
      {"makerSite", "https://m.example/zh/", true},
      {"makerSite", "https://m.example", false},
      {"releaseDownload", "https://g.example/o/p/releases/download/", true},
      {"releaseDownload", "https://g.example/o/p/releases/", false},
      {"updater", "https://up.example:8443", true},
      {"updater", "https://up.example/x", false},
      {"updaterPubkey", "", true},
      {"updaterPubkey", "not base64!", false},
      {"feedbackKey", std::string(64, 'f'), true},
      {"feedbackKey", std::string(64, 'F'), false},
      {"feedbackKey", std::string(63, 'f'), false},
      {"feedbackKey", "", true},
      {"packageInstaller", json::array({"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "-y"}), true},
      {"packageInstaller", json::array({"pkexec"}), false},
      {"packageInstaller", json::array(), false},
      {"packageInstaller", "/usr/bin/pkexec", false},
  };
  for (auto& c : cases) EXPECT_EQ(bool(update::check_update_site(c.key, c.value)), c.ok) << c.key << " " << c.value;
  EXPECT_TRUE(update::is_update_site_key("feedbackKey"));
  EXPECT_FALSE(update::is_update_site_key("pypi"));
}

TEST(UpdateSettings, BuildDefaultsFollowTheirRulesAndTheUiTakesTheSameSite) {
  const auto& s = update::update_settings();
  // No service by default: a build asks none unless its maker sets one.
  EXPECT_EQ(s.update_service, "");
  EXPECT_TRUE(s.maker_site.starts_with("https://") && s.maker_site.ends_with("/"));
  EXPECT_TRUE(s.release_download.ends_with("/releases/download/"));
  EXPECT_EQ(s.package_installer, (std::vector<std::string>{TAGLOOM_PACKAGE_INSTALLER_ARGS}));
  // The UI build's own default (when no TAGLOOM_MAKER_SITE is given to it) is the build's default.
  auto cmake = read_file(fs::path(TAGLOOM_SOURCE_DIR) / "cmake/update.cmake").value();
  const std::string marker = "set(TAGLOOM_MAKER_SITE \"";
  auto at = cmake.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string site = cmake.substr(at + marker.size(), cmake.find('"', at + marker.size()) - at - marker.size());
  auto vite = read_file(fs::path(TAGLOOM_SOURCE_DIR) / "apps/desktop/ui/vite.config.ts").value();
  EXPECT_NE(vite.find("|| '" + site + "'"), std::string::npos) << "vite.config.ts does not default to " << site;
}

// A test CA and a certificate for 127.0.0.1 signed by it, made by openssl.
void make_test_certificates(const TempDir& dir) {
  auto run = [](std::vector<std::string> argv) {
    ProcessBuilder b(argv[0], {argv.begin() + 1, argv.end()});
    auto out = run_captured(b, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->status.exited && out->status.code == 0) << argv[1] << ": " << (out ? out->err : "");
  };
  std::string d = dir.path().string();
  testkit::write_text(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=Tagloom test CA", "-days", "2"});
  run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"});
  run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext"});
}

TEST(UpdateTls, TheServiceOverHttpsIsTrustedOnlyThroughItsCertificate) {
  TempDir dir;
  make_test_certificates(dir);
  testkit::UpdateService svc({"--tls", (dir / "srv.pem").string(), (dir / "srv.key").string()});
  svc.route("/p.deb.minisig", {{"body", "untrusted comment: x\n"}});
  std::string url = "https://" + svc.base().substr(7) + "/p.deb.minisig";
  auto untrusted = update::fetch_signature(url);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().cause.starts_with(url + ": ")) << untrusted.error().cause;
  set_test_ca_file(dir / "ca.pem");
  auto trusted = update::fetch_signature(url);
  set_test_ca_file({});
  ASSERT_TRUE(trusted) << trusted.error().cause;
  EXPECT_EQ(*trusted, "untrusted comment: x\n");
}

}  // namespace update_test
