/*
 * Runs video::locate_ffmpeg on a machine made to look as if it had no ffmpeg, so that the program
 * has to come from one of two archive sources on a loopback server. DownloadEnv points the four
 * site entries at that server and puts the former ones back at its end. A test first publishes
 * what each source answers, then calls locate(), then reads the requests, logs, progress events
 * and the folder the program lands in. The digest test needs none of this and only checks which
 * digest is picked from a published text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <mutex>

#include "archive_fixtures.hpp"
#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "runtime/locate.hpp"
#include "runtime/sites.hpp"
#include "site_server.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "video/ffmpeg.hpp"

namespace video_download_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;
using runtime::Site;

namespace {

const std::string kProgram = "#!/bin/sh\necho 'ffmpeg version 6.1-downloaded'\n";

// No ffmpeg anywhere, both archive sources on the loopback server: /one/... and /two/....
struct DownloadEnv {
  FakeRuntime fr;
  // PATH names this one folder only, so an ffmpeg installed on the host is not picked up from
  // there. It needs fr.dir(), hence its place after fr.
  EnvVar path{"PATH", (fr.dir() / "empty").string()};
  SiteServer site;
  json saved = json::object();
  // The program lies in a subfolder between two other entries, so unpacking has to pick it out;
  // leftovers() would show the others if they were unpacked next to it.
  std::string zip = make_zip({{"x/README.txt", "readme"}, {"x/bin/ffmpeg", kProgram}, {"x/bin/ffprobe", "no"}});
  std::mutex mu;
  std::vector<json> events;
  std::vector<std::string> logs;
  lib::HeadlessApp app{[this](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    if (name == "video-progress") events.push_back(payload);
  }};

  DownloadEnv() {
    json ours = {{"ffmpegArchive1", site.url("/one/ffmpeg.zip")},
                 {"ffmpegDigest1", site.url("/one/ffmpeg.zip.sha256")},
                 {"ffmpegArchive2", site.url("/two/ffmpeg.zip")},
                 {"ffmpegDigest2", site.url("/two/sums.txt")}};
    // The current entries must be read before the override below. Read afterwards, they would be
    // the loopback addresses, and the destructor would put back nothing useful.
    for (Site s : {Site::ffmpegArchive1, Site::ffmpegDigest1, Site::ffmpegArchive2, Site::ffmpegDigest2})
      saved[std::string(runtime::site_key(s))] = runtime::site(s);
    EXPECT_TRUE(runtime::apply_site_overrides(ours));
  }
  // The site table belongs to the process, not to this object. Without this, later tests in the
  // same run would still ask a server that is gone.
  ~DownloadEnv() { (void)runtime::apply_site_overrides(saved); }

  fs::path bin() const { return runtime::resolve_env_root(fr.rt) / "bin"; }
  void publish_one(const std::string& digest) {
    site.serve("/one/ffmpeg.zip", zip);
    site.route("/one/ffmpeg.zip.sha256", {{"body", digest + "\n"}});
  }
  // Digests are taken from zip at the time of the call, so a test that swaps the archive has to do
  // it first. Another file's digest stands ahead of the right one, so a reader that takes the
  // first digest it meets fails here.
  void publish_two() {
    site.serve("/two/ffmpeg.zip", zip);
    // A checksum list of several files, as a release page publishes it.
    site.route("/two/sums.txt", {{"body", sha256_hex("other") + "  ffmpeg-other.zip\n" + sha256_hex(zip) +
                                              "  ffmpeg.zip\n"}});
  }
  Result<fs::path> locate() {
    return video::locate_ffmpeg(
        fr.rt,
        [this](std::string_view t) {
          std::lock_guard lock(mu);
          logs.emplace_back(t);
        },
        video::ffmpeg_download_progress(app));
  }
  // What is left in <envRoot>/bin besides the program.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing bin folder gives an empty loop instead of an exception, so a
    // download that failed before creating it counts as leaving nothing.
    for (auto& e : fs::directory_iterator(bin(), ec))
      if (e.path().filename() != "ffmpeg") out.push_back(e.path().filename());
    return out;
  }
  // The texts of "下载失败：{e}", in order.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    // Filling in an empty error leaves just the fixed text in front of it, which serves as the
    // prefix to look for in any language that puts the error last. The logs are read without the
    // lock, so call this only after locate() has returned.
    std::string mark = i18n::tr("下载失败：{e}", {{"e", ""}});
    for (auto& l : logs)
      if (l.starts_with(mark)) out.push_back(l.substr(mark.size()));
    return out;
  }
};

}  // namespace

// A lone digest is accepted as it is, in either case and with spaces around it. In a list the file
// name decides: the fifth text gives b for 6.0 and a for "./ffmpeg-6.1-linux-64.zip", which
// matches the last part of the url, so a is the answer. One hex digit short, 63 instead of 64,
// gives none.
TEST(VideoFfmpegDownload, PublishedDigests) {
  const std::string url = "https://host/rel/ffmpeg-6.1-linux-64.zip";
  const std::string a = sha256_hex("a"), b = sha256_hex("b");
  std::string upper = a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  } cases[] = {
      {a + "\n", a},
      {"  " + upper + "\r\n", a},
      {a + "  ffmpeg-6.1-linux-64.zip\n", a},
      {a + " *ffmpeg-6.1-linux-64.zip\n", a},
      {b + "  ffmpeg-6.0-linux-64.zip\n" + a + "  ./ffmpeg-6.1-linux-64.zip\n", a},
      {b + "  ffmpeg-6.0-linux-64.zip\n", std::nullopt},
      {"<html>not found</html>", std::nullopt},
      {a.substr(1) + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(video::digest_for(c.text, url), c.digest) << c.text;
}

TEST(VideoFfmpegDownload, FirstSourceMissingSecondServes) {
  DownloadEnv e;
  // The digest is asked for before the archive, so it has to be there for the first source to get
  // as far as the 404.
  e.site.route("/one/ffmpeg.zip.sha256", {{"body", sha256_hex(e.zip)}});  // the archive itself answers 404
  e.publish_two();
  auto r = e.locate();
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(*r, e.bin() / "ffmpeg");
  EXPECT_EQ(e.site.requests(), (std::vector<std::string>{"/one/ffmpeg.zip.sha256", "/one/ffmpeg.zip",
                                                         "/two/sums.txt", "/two/ffmpeg.zip"}));
  EXPECT_TRUE(e.leftovers().empty()) << e.leftovers().front();

  // Running the file shows more than its presence: it must be executable and hold the script from
  // the archive.
  auto ran = run_captured(ProcessBuilder(r->string(), {"-version"}));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success());
  EXPECT_EQ(ran->out, "ffmpeg version 6.1-downloaded\n");

  ASSERT_FALSE(e.events.empty());
  for (auto& ev : e.events) {
    EXPECT_EQ(ev["stage"], "download");
    EXPECT_EQ(ev["detail"], i18n::tr("正在下载 ffmpeg（首次使用，约 90MB）"));
  }
  EXPECT_EQ(e.events.back()["done"], e.zip.size());
  EXPECT_EQ(e.events.back()["total"], e.zip.size());
  // One line announces each source and one tells of the failure between them; success adds no
  // line.
  ASSERT_EQ(e.logs.size(), 3u);
  EXPECT_EQ(e.logs[0], i18n::tr("下载 ffmpeg：{url}", {{"url", e.site.url("/one/ffmpeg.zip")}}));
  EXPECT_NE(e.logs[1].find("404"), std::string::npos) << e.logs[1];
  EXPECT_EQ(e.logs[2], i18n::tr("下载 ffmpeg：{url}", {{"url", e.site.url("/two/ffmpeg.zip")}}));

  // From now on it is found where it was put.
  e.site.clear_log();
  EXPECT_EQ(e.locate().value(), e.bin() / "ffmpeg");
  EXPECT_TRUE(e.site.requests().empty());
}

TEST(VideoFfmpegDownload, FailuresOfBothSourcesAreListed) {
  struct Case {
    std::string name;
    std::function<void(DownloadEnv&)> publish;
    std::vector<std::string> first_cause;  // a piece of the first source's failure text
  };
  std::vector<Case> cases = {
      {"archive 404, no digest list",
       [](DownloadEnv& e) {
         // The second source has its archive but no checksum list, and still counts as failed: an
         // archive without a digest is not used.
         e.site.route("/one/ffmpeg.zip.sha256", {{"body", sha256_hex(e.zip)}});
         e.site.serve("/two/ffmpeg.zip", e.zip);
       },
       {"404"}},
      {"a wrong digest",
       [](DownloadEnv& e) {
         e.publish_one(sha256_hex("something else"));
         e.site.route("/two/sums.txt", {{"body", sha256_hex(e.zip) + "  not-this.zip\n"}});
       },
       {i18n::tr("文件校验不通过：{file}", {{"file", "ffmpeg-download.zip"}})}},
      {"an archive without ffmpeg",
       [](DownloadEnv& e) {
         e.zip = make_zip({{"x/bin/ffprobe", kProgram}});
         // The digest is made from the new archive, so the check passes and the failure comes from
         // what is inside.
         e.publish_one(sha256_hex(e.zip));
       },
       {"ffmpeg"}},
  };
  for (auto& c : cases) {
    DownloadEnv e;
    c.publish(e);
    auto r = e.locate();
    ASSERT_FALSE(r) << c.name;
    auto f = e.failures();
    ASSERT_EQ(f.size(), 2u) << c.name;
    for (auto& piece : c.first_cause) EXPECT_NE(f[0].find(piece), std::string::npos) << c.name << ": " << f[0];
    // The advice comes first, then one line with both failures in the order the sources were
    // tried.
    EXPECT_EQ(r.error().cause,
              i18n::tr("没有找到 ffmpeg，请先用系统的包管理器安装（如 apt install ffmpeg），或在设置里指定路径") + "\n" +
                  i18n::tr("下载失败：{e}", {{"e", f[0] + "；" + f[1]}}))
        << c.name;
    EXPECT_FALSE(fs::exists(e.bin() / "ffmpeg")) << c.name;
    EXPECT_TRUE(e.leftovers().empty()) << c.name << ": " << e.leftovers().front();
  }
}

TEST(VideoFfmpegDownload, TwoFirstUsesDownloadOnce) {
  DownloadEnv e;
  // The archive answers late, so that the second use comes while the first still downloads.
  e.site.serve("/one/ffmpeg.zip", e.zip, {{"head_delay", 2.0}});
  e.site.route("/one/ffmpeg.zip.sha256", {{"body", sha256_hex(e.zip)}});
  auto first = std::async(std::launch::async, [&] { return e.locate(); });
  auto asked = [&] {
    auto r = e.site.requests();
    return std::find(r.begin(), r.end(), "/one/ffmpeg.zip") != r.end();
  };
  // Waits up to 1200 × 50 ms, a minute, for the archive request. Starting the second call earlier
  // could let it run before the first has begun to download.
  for (int i = 0; i < 1200 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(asked());
  auto second = std::async(std::launch::async, [&] { return e.locate(); });
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error().cause;
  ASSERT_TRUE(b) << b.error().cause;
  EXPECT_EQ(*a, *b);
  auto reqs = e.site.requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "/one/ffmpeg.zip"), 1);
}

}  // namespace video_download_test
