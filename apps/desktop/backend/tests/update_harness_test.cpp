// check_update, install_update, auto_update, submit_feedback and feedback_logs through the
// harness, against the loopback fake of the update service and a fake package installer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "lib/updater_config.hpp"
#include "support/base64.hpp"
#include "support/blake3.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "update_service.hpp"
#include "version.hpp"

namespace update_harness_test {

using namespace tagloom;
using testkit::Harness;
using testkit::TempDir;
using testkit::UpdateService;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds the key pair test.key and test.pub, and other.key, whose signatures the configured public
// key must refuse.
const fs::path kMinisign = fs::path(TAGLOOM_FIXTURES) / "minisign";
// Given to the harness as its feedback key. The signing key is the BLAKE3 digest of this text as
// it stands, and the text itself must not show up in a request.
const std::string kFeedbackConstant = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string lib_arch() { return lib::this_build_target().arch; }

std::string sha256_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

// Runs a tool for at most 60 s and returns its stdout. A tool that does not start, is killed or
// exits with another code than 0 throws, with its stderr or the start failure in the text, so a
// broken setup does not pass for a test result.
std::string run_ok(const std::vector<std::string>& argv) {
  ProcessBuilder b(argv[0], {argv.begin() + 1, argv.end()});
  auto out = run_captured(b, std::chrono::seconds(60));
  if (!out || !out->status.exited || out->status.code != 0)
    throw std::runtime_error(argv[0] + " failed: " + (out ? out->err : out.error().cause));
  return out->out;
}

// A small Debian package, as dpkg-deb builds it.
std::string build_deb(const TempDir& dir, const std::string& version) {
  // One tree per version, so packages of different versions built in the same folder do not mix.
  fs::path root = dir / ("pkg-" + version);
  testkit::write_text(root / "DEBIAN/control", "Package: tloom\nVersion: " + version +
                                                   "\nArchitecture: all\nMaintainer: Tests <t@example.org>\n"
                                                   "Description: test package\n");
  testkit::write_text(root / "usr/share/tloom/version", version + "\n");
  // Incompressible bytes, so the package spans several reads.
  std::mt19937 gen(7);
  std::string noise(300000, '\0');
  // Keeps the low byte of each generated number; the fixed seed gives the same noise on every run.
  for (char& c : noise) c = static_cast<char>(gen());
  testkit::write_text(root / "usr/share/tloom/noise", noise);
  fs::path deb = dir / ("tloom_" + version + ".deb");
  // The option records root as the files' owner, so the build needs no root rights.
  run_ok({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()});
  return read_file(deb).value();
}

// The .minisig text of `file`, signed by the fixture key `key`.
std::string minisign_sign_file(const fs::path& file, const std::string& key = "test.key") {
  fs::path sig = file.string() + ".minisig";
  // Drop a signature from an earlier call, so the one read back below surely belongs to the
  // current bytes.
  fs::remove(sig);
  run_ok({"/usr/bin/minisign", "-S", "-s", (kMinisign / key).string(), "-m", file.string(), "-x", sig.string(), "-t",
          "tloom update"});
  return read_file(sig).value();
}

// Signs bytes through one reused file name, so a second call with the same folder overwrites the
// first call's input.
std::string minisign_sign(const TempDir& dir, const std::string& bytes, const std::string& key = "test.key") {
  testkit::write_text(dir / "to-sign", bytes);
  return minisign_sign_file(dir / "to-sign", key);
}

// The most memory a live process has held resident, in KiB.
uint64_t peak_resident_kib(pid_t pid) {
  // The line reads like "VmHWM:   51200 kB". Cutting six characters drops the label, and stoull
  // skips the blanks and stops before the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

// Computes the keyed hash with the b3sum program, as a check that does not rest on the backend's
// own BLAKE3 code.
std::string b3sum_keyed(const TempDir& dir, const std::array<uint8_t, 32>& key, const std::string& data) {
  testkit::write_text(dir / "b3key", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  testkit::write_text(dir / "b3data", data);
  // b3sum reads the 32 raw key bytes from stdin, hence the redirect. The paths go in as $1 and $2,
  // with "sh" filling $0, so they need no quoting. The cut to 64 characters drops the newline
  // after the hex digest.
  return run_ok({"/bin/sh", "-c", "b3sum --keyed --no-names \"$1\" < \"$2\"", "sh", (dir / "b3data").string(),
                 (dir / "b3key").string()})
      .substr(0, 64);
}

// The defaults describe a complete build; switching off key, feedback_key or service blanks the
// matching entry in the sites file.
struct Options {
  // When empty, start() uses the fake installer from the testing folder.
  std::string installer;  // the package installer's program
  bool key = true;
  bool feedback_key = true;
  std::string limits{};  // TAGLOOM_TEST_UPDATE_LIMITS, when given
  bool service = true;  // false: a build without an update service
};

// Runs the harness as a separate process whose service addresses lead to svc. A test sets
// installer_exit or asan_options first, then calls start(), which puts them into the child's
// environment; later changes do not reach a running harness. Routes on svc can change at any time,
// and the tests do so between calls.
class UpdateHarness : public ::testing::Test {
 protected:
  // May be called again for a new harness in the same test. The home and work folders stay, so the
  // device id, the update folder and the installer's log carry over.
  void start(const Options& s = {}) {
    // The entries ending in a slash are folder prefixes. Packages are accepted from /download/ and
    // from the release folder, which the tests both use.
    json sites = {{"updateService", s.service ? svc.base() : ""},
                  {"makerSite", svc.base() + "/"},
                  {"releaseDownload", svc.base() + "/gh/o/p/releases/download/"},
                  {"updater", svc.base()},
                  {"updaterPubkey", s.key ? base64_encode(read_file(kMinisign / "test.pub").value()) : ""},
                  {"feedbackKey", s.feedback_key ? kFeedbackConstant : ""},
                  {"packageInstaller", json::array({s.installer.empty()
                                                        ? (testkit::kTestingDir / "bin/fake-package-installer").string()
                                                        : s.installer})}};
    testkit::write_text(work / "sites.json", dump_json(sites));
    std::map<std::string, std::string> env{{"XDG_CACHE_HOME", (home / ".cache").string()},
                                           {"TAGLOOM_FAKE_INSTALLER_LOG", (work / "installer.jsonl").string()},
                                           {"TAGLOOM_FAKE_INSTALLER_EXIT", installer_exit},
                                           {"ASAN_OPTIONS", asan_options}};
    // Left unset unless a test gives limits, so the other tests run with the built-in ones.
    if (!s.limits.empty()) env["TAGLOOM_TEST_UPDATE_LIMITS"] = s.limits;
    h.emplace(home.path(), env, std::vector<std::string>{"--sites", (work / "sites.json").string()});
  }
  // Gives one entry for each installer run recorded so far, failed runs included, over every
  // harness the test has started.
  std::vector<json> installs() { return testkit::read_json_lines(work / "installer.jsonl"); }
  fs::path update_dir() { return home / ".cache/com.dovecrest.tagloom/update"; }
  std::string download(const std::string& name) { return svc.base() + "/download/" + name; }

  // Declared before the harness and so destroyed after it: the process goes first, then its
  // folders, then the service.
  UpdateService svc;
  TempDir home, work;
  std::string installer_exit = "0";
  // Passes on the options of the surrounding test run. The check is needed because a std::string
  // cannot be built from a null pointer.
  std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  std::optional<Harness> h;
};

TEST_F(UpdateHarness, CheckUpdateSendsItsQueryAndReadsTheReply) {
  start();
  // The digest is deliberately in upper case and short: the check only lower-cases it, and its
  // length matters first in install_update.
  svc.route("/update", {{"json", {{"latest", "0.6.0"}, {"url", svc.base() + "/release/0.6.0"}, {"notes", "新"},
                                  {"download", {{"url", download("tloom_0.6.0_amd64.deb")}, {"sha256", "ABCDEF"}}}}}});
  auto info = h->ok("check_update");
  EXPECT_EQ(info["current"], TAGLOOM_VERSION);
  EXPECT_EQ(info["latest"], "0.6.0");
  EXPECT_EQ(info["newer"], true);
  EXPECT_EQ(info["url"], svc.base() + "/release/0.6.0");
  EXPECT_EQ(info["downloadUrl"], download("tloom_0.6.0_amd64.deb"));
  EXPECT_EQ(info["sha256"], "abcdef");
  // The first check creates the anonymous id, which must then be the one in the query.
  auto id = read_file(home / ".config/com.dovecrest.tagloom/device.id").value();
  ASSERT_EQ(id.size(), 24u);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], std::string("/update?v=") + TAGLOOM_VERSION + "&os=linux&arch=" +
                                 lib_arch() + "&id=" + id);
  for (auto& [k, v] : reqs[0]["headers"].items()) {
    EXPECT_NE(k, "Authorization");
    EXPECT_NE(k, "Cookie");
  }

  h->ok("set_language", {{"lang", "en"}});
  // In English the release page gains an /en part after the host, though the service sent the same
  // address.
  EXPECT_EQ(h->ok("check_update")["url"], svc.base() + "/en/release/0.6.0");
  // Back to Chinese, since the error texts compared below are the Chinese ones.
  h->ok("set_language", {{"lang", "zh"}});

  // 11 << 20 is 11,534,336 bytes, above the 10 MB limit. With its first and last byte set to
  // braces the body is a valid empty object, so only its size can be the reason for refusal.
  std::string big(11 << 20, ' ');
  big[0] = '{';
  big.back() = '}';
  // Null, cut-off text, a number as the version and a repeated key all end in the same bad-content
  // text. The last case is no failure: a package address on another host is dropped from the reply
  // while the rest stays usable.
  struct Case {
    json route;
    std::string error;  // a prefix of the failure; empty: the reply is checked below
  } cases[] = {
      {{{"status", 404}}, "检查更新失败（404）"},
      {{{"status", 503}, {"body", "busy"}}, "检查更新失败（503）"},
      {{{"body", "null"}}, "检查更新失败：服务端返回的内容不对"},
      {{{"body", "{\"latest\":\"0.6"}}, "检查更新失败：服务端返回的内容不对"},
      {{{"body", "{\"latest\":1}"}}, "检查更新失败：服务端返回的内容不对"},
      {{{"body", "{\"latest\":\"a\",\"latest\":\"b\"}"}}, "检查更新失败：服务端返回的内容不对"},
      {{{"body", big}}, "返回的内容超过 10 MB"},
      {{{"body", "{\"latest\":\"0.6.0\",\"download\":{\"url\":\"https://elsewhere.example/download/x.deb\",\"sha256\":\"ab\"}}"}}, ""},
  };
  for (auto& c : cases) {
    svc.route("/update", c.route);
    auto r = h->call("check_update");
    if (c.error.empty()) {
      ASSERT_TRUE(r.contains("ok")) << dump_json(r);
      EXPECT_EQ(r["ok"]["downloadUrl"], "");
      EXPECT_EQ(r["ok"]["sha256"], "ab");
    } else {
      ASSERT_TRUE(r.contains("error")) << c.error;
      EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
    }
  }
  // Bytes that are not UTF-8 arrive as U+FFFD.
  svc.serve("/update", std::string("{\"notes\":\"a\xff") + "b\"}");
  EXPECT_EQ(h->ok("check_update")["notes"], "a\xef\xbf\xbd" "b");
}

TEST_F(UpdateHarness, CheckUpdateWithTheServiceDownOrSilentSaysSo) {
  start();
  // The service takes the request but holds its answer back, so the check has to give up on its
  // own time limit.
  svc.route("/update", {{"head_delay", 20}, {"body", "{}"}});
  auto silent = h->error("check_update");
  EXPECT_TRUE(silent.starts_with("网络连接失败：")) << silent;
  // The text names the address it failed on, but not the query with the anonymous device id.
  std::string id = read_file(home / ".config/com.dovecrest.tagloom/device.id").value();
  // Captures id by reference, so the second call below tests against the new id read after the
  // file was removed.
  auto without_query = [&](const std::string& text) {
    EXPECT_NE(text.find(svc.base() + "/update"), std::string::npos) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
    EXPECT_EQ(text.find(id), std::string::npos) << text;
  };
  without_query(silent);
  svc.stop();
  // Without the file the next check has to make a new id, and it must do so even though the
  // request cannot be delivered.
  fs::remove(home / ".config/com.dovecrest.tagloom/device.id");
  auto down = h->error("check_update");
  EXPECT_TRUE(down.starts_with("网络连接失败：")) << down;
  id = read_file(home / ".config/com.dovecrest.tagloom/device.id").value();
  EXPECT_EQ(id.size(), 24u);
  without_query(down);
}

TEST_F(UpdateHarness, InstallUpdateHandsOnlyASignedPackageToTheInstaller) {
  start();
  TempDir tmp;
  std::string deb = build_deb(tmp, "0.6.0");
  std::string sig = minisign_sign(tmp, deb);
  std::string name = "tloom_0.6.0_amd64.deb";
  // Small chunks make the body arrive in several reads, which the progress checks further down
  // depend on.
  svc.serve("/download/" + name, deb, {{"chunk", 4096}});
  svc.route("/download/" + name + ".minisig", {{"body", sig}});
  const std::string mismatch = "安装包校验不通过（可能没下载完整），请重试或到官网下载";

  // Refused before any request.
  EXPECT_EQ(h->error("install_update", {{"url", "https://elsewhere.example/download/" + name}, {"sha256", sha256_of(deb)}}),
            "安装包地址不对");
  // An address is taken literally, so a leading blank refuses it, whereas blanks around a digest
  // are tolerated below.
  EXPECT_EQ(h->error("install_update", {{"url", " " + download(name)}, {"sha256", sha256_of(deb)}}), "安装包地址不对");
  // Dropping one character leaves 63, which counts as no digest at all.
  EXPECT_EQ(h->error("install_update", {{"url", download(name)}, {"sha256", sha256_of(deb).substr(1)}}),
            "缺少安装包校验值，请到官网下载");
  EXPECT_TRUE(svc.requests().empty());

  // A body that is not the signed one, with a digest that matches it: the digest proves nothing.
  std::string tampered = deb;
  // Flips a single bit in the middle, so the length stays the same and only the content differs.
  tampered[tampered.size() / 2] ^= 0x20;
  svc.serve("/download/evil.deb", tampered);
  svc.route("/download/evil.deb.minisig", {{"body", sig}});
  // A bad signature gives the same text as a wrong digest, and neither the finished file nor the
  // partial one may remain.
  EXPECT_EQ(h->error("install_update", {{"url", download("evil.deb")}, {"sha256", sha256_of(tampered)}}), mismatch);
  EXPECT_FALSE(fs::exists(update_dir() / "evil.deb"));
  EXPECT_FALSE(fs::exists(update_dir() / "evil.part"));
  // Signed by another key.
  svc.route("/download/evil.deb.minisig", {{"body", minisign_sign(tmp, tampered, "other.key")}});
  EXPECT_EQ(h->error("install_update", {{"url", download("evil.deb")}, {"sha256", sha256_of(tampered)}}), mismatch);
  // A wrong digest for the signed body.
  EXPECT_EQ(h->error("install_update", {{"url", download(name)}, {"sha256", std::string(64, 'z')}}), mismatch);

  // No signature file, and a body that breaks off.
  svc.serve("/download/nosig.deb", deb);
  auto nosig = h->error("install_update", {{"url", download("nosig.deb")}, {"sha256", sha256_of(deb)}});
  EXPECT_TRUE(nosig.starts_with("下载失败：") && nosig.find("404") != std::string::npos) << nosig;
  // The connection ends halfway through the announced length, which must read as an interrupted
  // download and not as a failed check.
  svc.serve("/download/broken.deb", deb, {{"break_after", deb.size() / 2}});
  svc.route("/download/broken.deb.minisig", {{"body", sig}});
  auto broken = h->error("install_update", {{"url", download("broken.deb")}, {"sha256", sha256_of(deb)}});
  EXPECT_TRUE(broken.starts_with("下载中断：")) << broken;
  EXPECT_TRUE(installs().empty());

  // The signed package, digest in upper case with blanks around it.
  h->events().clear();
  std::string upper = sha256_of(deb);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto reply = h->call("install_update", {{"url", download(name)}, {"sha256", " " + upper + "\n"}});
  // Taken after the reply was read, so the measured gap can come out a little short of the real
  // one; the check below therefore asks for 700 ms.
  auto replied = Clock::now();
  ASSERT_TRUE(reply.contains("ok")) << dump_json(reply);
  EXPECT_TRUE(reply["ok"].is_null());
  // Progress must not go backwards, must name the full size each time and must end exactly on it.
  std::vector<uint64_t> seen;
  for (auto& e : h->events())
    if (e["event"] == "update-progress") {
      seen.push_back(e["payload"]["downloaded"].get<uint64_t>());
      EXPECT_EQ(e["payload"]["total"], deb.size());
    }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), deb.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 2u);

  // The exit comes 800 ms after the reply at the earliest.
  std::optional<Clock::time_point> exited;
  // Other lines may come before the exit request, so lines are read until it shows up or 30 s
  // pass.
  for (auto deadline = Clock::now() + std::chrono::seconds(30); !exited && Clock::now() < deadline;) {
    auto line = h->next_line(1000);
    if (line && line->contains("shell") && (*line)["shell"].contains("exit")) {
      exited = Clock::now();
      EXPECT_EQ((*line)["shell"]["exit"], 0);
    }
  }
  ASSERT_TRUE(exited);
  EXPECT_GE(*exited - replied, std::chrono::milliseconds(700));

  // The installer was handed the verified file in the private folder, in a session of its own.
  std::vector<json> done;
  // The installer runs on its own beside the harness, so its log line can arrive after the exit
  // request and has to be waited for.
  for (auto deadline = Clock::now() + std::chrono::seconds(30); done.empty() && Clock::now() < deadline;) {
    done = installs();
    if (done.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["argv"].back(), (update_dir() / name).string());
  EXPECT_EQ(done[0]["sha256"], sha256_of(deb));
  EXPECT_EQ(done[0]["folder_mode"], "0o700");
  EXPECT_EQ(done[0]["folder_uid"], ::geteuid());
  // A session id equal to the process id means the installer leads its own session and does not
  // hang on the harness's one.
  EXPECT_EQ(done[0]["sid"], done[0]["pid"]);
}

// The package goes to disk as it arrives and is hashed on the way: a 200 MB one must not
// raise the harness's peak memory by anything near its size.
TEST_F(UpdateHarness, InstallUpdateStreamsALargePackageInFlatMemory) {
  // The sanitizer holds freed blocks back (up to 256 MB) before reuse, and every piece's event
  // frees a few: that backlog would pass for a growing download.
  asan_options += (asan_options.empty() ? "" : ":") + std::string("quarantine_size_mb=8");
  start();
  TempDir tmp;
  // Sparse on disk: a marked head and tail, zeros between.
  const uint64_t size = 200'000'000;
  fs::path big = tmp / "big.deb";
  testkit::write_text(big, "!<arch>\nhead");
  // Growing the file leaves a hole that reads as zeros. Stopping four bytes short leaves room for
  // "tail", which brings it to exactly 200,000,000 bytes.
  fs::resize_file(big, size - 4);
  {
    std::ofstream tail(big, std::ios::binary | std::ios::app);
    tail << "tail";
  }
  ASSERT_EQ(fs::file_size(big), size);
  std::string sig = minisign_sign_file(big);
  // Uses the sha256sum program on the file, so the test does not load 200 MB itself as sha256_of
  // would need.
  std::string sha = run_ok({"/usr/bin/sha256sum", big.string()}).substr(0, 64);
  svc.route("/download/big.deb", {{"file", big.string()}});
  svc.route("/download/big.deb.minisig", {{"body", sig}});

  // Refused before any request: the harness is up and its install path loaded.
  EXPECT_EQ(h->error("install_update", {{"url", "https://elsewhere.example/download/big.deb"}, {"sha256", sha}}),
            "安装包地址不对");
  uint64_t before = peak_resident_kib(h->pid());

  auto reply = h->call("install_update", {{"url", download("big.deb")}, {"sha256", sha}});
  ASSERT_TRUE(reply.contains("ok")) << dump_json(reply);
  bool exited = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(60); !exited && Clock::now() < deadline;) {
    auto line = h->next_line(1000);
    exited = line && line->contains("shell") && (*line)["shell"].contains("exit");
  }
  ASSERT_TRUE(exited);
  // The headless harness reads on after its exit request, so its figures are still there.
  uint64_t after = peak_resident_kib(h->pid());
  // The peak figure can only grow while the process lives; the min keeps the unsigned subtraction
  // from wrapping. 64 << 10 KiB is 64 MiB, about a third of the package, so holding the whole body
  // in memory would fail.
  EXPECT_LT(after - std::min(after, before), 64u << 10) << "peak resident KiB before " << before << ", after " << after;

  // Each event overwrites the last, so this ends as the final progress figure.
  uint64_t downloaded = 0;
  for (auto& e : h->events())
    if (e["event"] == "update-progress") downloaded = e["payload"]["downloaded"].get<uint64_t>();
  EXPECT_EQ(downloaded, size);
  std::vector<json> done;
  for (auto deadline = Clock::now() + std::chrono::seconds(60); done.empty() && Clock::now() < deadline;) {
    done = installs();
    if (done.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["sha256"], sha);
}

TEST_F(UpdateHarness, InstallUpdateKeepsThePackageWhenNoInstallerCanTakeOver) {
  // Points at a program that does not exist, so everything up to the start of the installer
  // succeeds and only that step fails.
  start({.installer = (work / "no-such-installer").string(), .key = true, .feedback_key = true});
  TempDir tmp;
  std::string deb = build_deb(tmp, "0.6.0");
  // Served from the release folder, which shows that this second place is accepted as well.
  svc.serve("/gh/o/p/releases/download/v0.6.0/t.deb", deb);
  svc.route("/gh/o/p/releases/download/v0.6.0/t.deb.minisig", {{"body", minisign_sign(tmp, deb)}});
  auto err = h->error("install_update",
                      {{"url", svc.base() + "/gh/o/p/releases/download/v0.6.0/t.deb"}, {"sha256", sha256_of(deb)}});
  EXPECT_TRUE(err.starts_with("打开安装程序失败：")) << err;
  // The text names the saved file, which must still be complete, so that the user can install it
  // by hand.
  EXPECT_NE(err.find((update_dir() / "t.deb").string()), std::string::npos) << err;
  EXPECT_EQ(read_file(update_dir() / "t.deb").value(), deb);
  bool told = false;
  for (auto& e : h->events())
    if (e["event"] == "update-package") told = e["payload"]["folder"] == update_dir().string();
  EXPECT_TRUE(told);
  // With no installer running, the app must stay open, so no exit request may have been sent.
  for (auto& s : h->shell_requests()) EXPECT_FALSE(s.contains("exit")) << dump_json(s);
}

TEST_F(UpdateHarness, InstallUpdateRefusesAFolderThatIsALink) {
  start();
  fs::create_directories(home / ".cache/com.dovecrest.tagloom");
  fs::create_directories(work / "elsewhere");
  // The update folder itself is a link to a real folder, so a check that follows links would
  // accept it.
  fs::create_directory_symlink(work / "elsewhere", update_dir());
  // Address and digest are both well formed, which leaves the folder as the only reason to refuse,
  // and that before any request.
  auto err = h->error("install_update", {{"url", download("a.deb")}, {"sha256", std::string(64, 'a')}});
  EXPECT_NE(err.find(": 不是真正的文件夹（可能是链接）"), std::string::npos) << err;
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(UpdateHarness, AutoUpdateInstallsASignedNewerPackageAndRestarts) {
  TempDir tmp;
  std::string deb = build_deb(tmp, "0.6.0");
  std::string sig = minisign_sign(tmp, deb);
  // The update service is asked by system, architecture and running version, so a route must match
  // this very build.
  std::string endpoint = "/updater/linux/" + lib_arch() + "/" + TAGLOOM_VERSION;
  auto offer = [&](const std::string& version, const std::string& file, const std::string& signature) {
    return json{{"json", {{"version", version}, {"url", svc.base() + "/download/" + file}, {"signature", signature},
                          {"notes", "n"}}}};
  };
  svc.serve("/download/good.deb", deb);
  std::string tampered = deb;
  // One changed bit makes the good package's signature wrong for this body.
  tampered[10] ^= 1;
  svc.serve("/download/evil.deb", tampered);

  // Without a public key nothing could be verified, so the update must stop before it asks the
  // service.
  start({.installer = "", .key = false});
  svc.route(endpoint, offer("0.6.0", "good.deb", sig));
  auto nokey = h->error("auto_update");
  EXPECT_TRUE(nokey.starts_with("自动更新不可用：")) << nokey;
  EXPECT_TRUE(svc.requests().empty());
  h->close();

  start();
  // Status 204 and an offer of the running version both mean nothing to install and reply false. A
  // server error or an offer without an address fails the check, and a body that does not match
  // its signature fails the update.
  struct Case {
    json route;
    std::string error;  // prefix; empty: the reply is false
  } cases[] = {
      {{{"status", 204}}, ""},
      {offer(TAGLOOM_VERSION, "good.deb", sig), ""},
      {{{"status", 500}}, "检查更新失败："},
      {{{"body", "{\"version\":\"0.6.0\"}"}}, "检查更新失败："},
      {offer("0.6.0", "evil.deb", sig), "自动更新失败："},
  };
  for (auto& c : cases) {
    svc.route(endpoint, c.route);
    auto r = h->call("auto_update");
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], false) << dump_json(r);
    } else {
      ASSERT_TRUE(r.contains("error")) << dump_json(r);
      EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
    }
  }
  EXPECT_TRUE(installs().empty());
  // The harness without a key sent nothing, so the first logged request belongs to the first case.
  auto paths = svc.requests();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(paths[0]["path"].get<std::string>().starts_with(endpoint + "?bundle=deb"));
  h->close();

  // The package installer fails, then succeeds.
  installer_exit = "1";
  start();
  svc.route(endpoint, offer("0.6.0", "good.deb", sig));
  auto failed = h->error("auto_update");
  EXPECT_TRUE(failed.starts_with("自动更新失败：")) << failed;
  // A failed installer must not lead to a restart into an unchanged program.
  for (auto& s : h->shell_requests()) EXPECT_FALSE(s.contains("restart"));
  h->close();

  installer_exit = "0";
  start();
  h->events().clear();
  EXPECT_EQ(h->ok("auto_update"), true);
  bool restarted = false;
  for (auto& s : h->shell_requests()) restarted = restarted || s.contains("restart");
  EXPECT_TRUE(restarted);
  auto done = installs();
  // The failed run logged a line as well, so the successful one is the second.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["sha256"], sha256_of(deb));
  EXPECT_FALSE(h->events().empty());
  EXPECT_EQ(h->events().back()["payload"]["downloaded"], deb.size());
}

// A hostile download location: a body that never ends, one that trickles, one larger than any
// package. Each ends with a clear text well within the limits, and the dialog's cancel ends a
// download, freeing the install for the next try.
TEST_F(UpdateHarness, PackageDownloadsAreBoundedAndCanBeCancelled) {
  // A ceiling of 1 MiB; at least 8 KiB in every second.
  start({.installer = "", .key = true, .feedback_key = true, .limits = "1048576,8192,1000"});
  TempDir tmp;
  std::string deb = build_deb(tmp, "0.6.0");
  std::string sig = minisign_sign(tmp, deb);
  // 3 << 20 bytes is three times the ceiling of 1 MiB set above.
  std::string big(3 << 20, 'x');
  // Each package gets a signature file, so a missing one cannot be what ends a download here.
  for (auto* n : {"endless.deb", "announced.deb", "trickle.deb"})
    svc.route(std::string("/download/") + n + ".minisig", {{"body", sig}});
  // Without an announced length the ceiling shows only while reading, hence the interrupted text.
  // The next body announces its size and is refused before a byte is written, hence the failed
  // text.
  svc.serve("/download/endless.deb", big, {{"length", false}});
  svc.serve("/download/announced.deb", big);
  // 64 bytes every 0.05 s make about 1,280 bytes a second, well under the required 8,192.
  svc.serve("/download/trickle.deb", deb, {{"chunk", 64}, {"every", 0.05}});
  // What an earlier install left.
  fs::create_directories(update_dir());
  // The folder is made by the test here, so it gets the owner-only mode that the installer check
  // above expects of it.
  fs::permissions(update_dir(), fs::perms::owner_all, fs::perm_options::replace);
  testkit::write_text(update_dir() / "tloom_0.5.9.deb", "old");
  // Dated two hours back so that it counts as a leftover; the next install has to clear it away.
  fs::last_write_time(update_dir() / "tloom_0.5.9.deb", fs::file_time_type::clock::now() - std::chrono::hours(2));

  struct Case {
    std::string name, prefix;
  } cases[] = {
      {"endless.deb", "下载中断：安装包超过了 1 MB 的上限"},
      {"announced.deb", "下载失败：安装包超过了 1 MB 的上限"},
      {"trickle.deb", "下载中断：" + svc.base() + "/download/trickle.deb: 下载几乎停住了：1 秒只收到 "},
  };
  for (auto& c : cases) {
    auto began = Clock::now();
    // Started under a name and awaited separately, so a download that never ends fails the test
    // after 20 s instead of blocking it.
    h->start(c.name, "install_update", {{"url", download(c.name)}, {"sha256", sha256_of(deb)}});
    auto r = h->reply(c.name, 20000);
    ASSERT_TRUE(r) << c.name << " never ended";
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(15)) << c.name;
    ASSERT_TRUE(r->contains("error")) << dump_json(*r);
    EXPECT_TRUE((*r)["error"].get<std::string>().starts_with(c.prefix)) << (*r)["error"];
  }
  EXPECT_FALSE(fs::exists(update_dir() / "tloom_0.5.9.deb"));
  EXPECT_FALSE(fs::exists(update_dir() / "announced.part")) << "nothing written past the announced size";

  // The cancel, while bytes still come fast enough.
  svc.serve("/download/trickle.deb", deb, {{"chunk", 16384}, {"every", 0.5}});
  // Counts the progress events so far, so the wait below is for one from the new download and not
  // an old one.
  size_t seen = 0;
  for (auto& e : h->events()) seen += e["event"] == "update-progress";
  h->start("cancelled", "install_update", {{"url", download("trickle.deb")}, {"sha256", sha256_of(deb)}});
  ASSERT_TRUE(h->wait_event("update-progress", seen, 20000));
  // The cancel itself succeeds with null; the cancelled text goes to the install call that was
  // waiting.
  EXPECT_TRUE(h->ok("cancel_update").is_null());
  auto cancelled = h->reply("cancelled", 10000);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "已取消下载");
  EXPECT_FALSE(fs::exists(update_dir() / "trickle.part"));
  // A cancel from before does not carry over, and the install is free again.
  svc.serve("/download/trickle.deb", deb);
  // The digest is wrong on purpose: getting the mismatch text shows that the download ran to its
  // end, without starting an installer.
  EXPECT_EQ(h->error("install_update", {{"url", download("trickle.deb")}, {"sha256", std::string(64, 'a')}}),
            "安装包校验不通过（可能没下载完整），请重试或到官网下载");
  EXPECT_TRUE(installs().empty());
}

// The download folder check on an address that climbs out of it, and the built-in updater held to
// the same places as the installer download.
TEST_F(UpdateHarness, PackageAddressesStayInTheDownloadFolders) {
  start();
  // Plain dot segments, their percent-encoded form in both letter cases and an encoded slash must
  // each be recognised as leaving the folder.
  for (std::string tail : {"../../evil.deb", "a/%2e%2e/%2E%2E/evil.deb", "..%2fevil.deb"})
    EXPECT_EQ(h->error("install_update", {{"url", download(tail)}, {"sha256", std::string(64, 'a')}}), "安装包地址不对")
        << tail;
  EXPECT_TRUE(svc.requests().empty());

  TempDir tmp;
  std::string deb = build_deb(tmp, "0.6.0");
  std::string sig = minisign_sign(tmp, deb);
  svc.serve("/download/good.deb", deb);
  std::string endpoint = "/updater/linux/" + lib_arch() + "/" + TAGLOOM_VERSION;
  // Everything after the last colon of the base address is the port.
  std::string port = svc.base().substr(svc.base().rfind(':') + 1);
  // The first address reaches the same port under another host name. The second would resolve back
  // into the folder, but dot segments are refused even then.
  for (std::string url : {"http://localhost:" + port + "/download/good.deb", download("x/../good.deb")}) {
    svc.route(endpoint, {{"json", {{"version", "0.6.0"}, {"url", url}, {"signature", sig}}}});
    EXPECT_EQ(h->error("auto_update"), "自动更新失败：安装包地址不对") << url;
  }
  // Only the update endpoint may have been asked; the package must not be fetched from either
  // address.
  for (auto& r : svc.requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/download/")) << r["path"];
  EXPECT_TRUE(installs().empty());
}

TEST_F(UpdateHarness, SubmitFeedbackPostsASignedReport) {
  start();
  svc.route("/feedback", {{"status", 200}, {"body", "{}"}});
  std::string logs = h->ok("feedback_logs").get<std::string>();
  EXPECT_TRUE(logs.starts_with(std::string("Tagloom ") + TAGLOOM_VERSION + " · linux ")) << logs;
  // The user's home path must already be gone from the logs that are shown before sending.
  EXPECT_EQ(logs.find(home.path().string()), std::string::npos);

  // The home path is put back into the logs to show that sending removes it again. The message has
  // blanks to trim, the screenshot a data prefix to strip and the contact is null, which is sent
  // as empty text.
  EXPECT_TRUE(h->ok("submit_feedback", {{"input", {{"message", "  框画偏了  "},
                                                   {"screenshot", "data:image/jpeg;base64,/9j/AAA="},
                                                   {"logs", logs + "\nat " + home.path().string() + "/x"},
                                                   {"contact", nullptr}}}})
                  .is_null());
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/feedback");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json; charset=utf-8");
  std::string raw = reqs[0]["body"].get<std::string>();
  auto body = json::parse(raw);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // Comparing lists checks the order of the fields as well as their names, and that no others are
  // sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "contact", "app_version", "os", "device_id", "screenshot", "logs",
                                            "ts", "sign"}));
  EXPECT_EQ(body["message"], "框画偏了");
  EXPECT_EQ(body["contact"], "");
  EXPECT_EQ(body["os"], "linux " + lib_arch());
  EXPECT_EQ(body["screenshot"], "/9j/AAA=");
  EXPECT_EQ(body["device_id"], read_file(home / ".config/com.dovecrest.tagloom/device.id").value());
  // The signed text has five lines: time, device id, then the hashes of message, screenshot and
  // logs. The hashes cover the values as sent, so the trimmed message and the screenshot without
  // its prefix.
  std::string signed_text = std::to_string(body["ts"].get<int64_t>()) + "\n" + body["device_id"].get<std::string>() +
                            "\n" + blake3_hex("框画偏了") + "\n" + blake3_hex("/9j/AAA=") + "\n" +
                            blake3_hex(body["logs"].get<std::string>());
  std::array<uint8_t, 32> key{};
  // The digest of the constant's text supplies exactly the 32 bytes a keyed BLAKE3 hash needs.
  blake3_digest(kFeedbackConstant.data(), kFeedbackConstant.size(), key.data());
  TempDir tmp;
  EXPECT_EQ(body["sign"], b3sum_keyed(tmp, key, signed_text));
  // Looks through the whole recorded request, headers included, for things that must stay on the
  // user's machine.
  for (auto& r : reqs) {
    std::string all = dump_json(r);
    EXPECT_EQ(all.find(kFeedbackConstant), std::string::npos);
    EXPECT_EQ(all.find(home.path().string()), std::string::npos);
    EXPECT_EQ(all.find("aiKey"), std::string::npos);
    EXPECT_FALSE(r["headers"].contains("Authorization"));
  }

  // Refused inputs send nothing; the service's answers become the user's texts.
  svc.clear_log();
  EXPECT_EQ(h->error("submit_feedback", {{"input", {{"message", " \n "}}}}), "请先填写问题描述");
  // The comma stands for the end of a data prefix, which leaves 3,000,001 characters of image
  // text.
  EXPECT_EQ(h->error("submit_feedback", {{"input", {{"message", "x"}, {"screenshot", "," + std::string(3000001, 'A')}}}}),
            "截图太大，请去掉截图后再提交");
  EXPECT_TRUE(svc.requests().empty());
  // The service's own text is shown for the 400 case, while the 500 case gets a text without the
  // server's detail. An answer with no usable error falls back to its status number.
  struct Case {
    json route;
    std::string error;
  } cases[] = {
      {{{"status", 429}}, "提交太频繁，请稍后再试"},
      {{{"status", 400}, {"json", {{"error", "设备时间和服务器相差太大，请校准时间后重试"}}}}, "设备时间和服务器相差太大，请校准时间后重试"},
      {{{"status", 500}, {"json", {{"error", "服务端发送失败 smtp"}}}}, "服务端发送邮件失败，请稍后再试"},
      {{{"status", 502}, {"body", "<html>"}}, "提交失败（502）"},
      // A redirect delivered nothing, and is not followed.
      {{{"status", 307}, {"headers", {{"Location", "/feedback-elsewhere"}}}}, "提交失败（307）"},
  };
  for (auto& c : cases) {
    svc.route("/feedback", c.route);
    EXPECT_EQ(h->error("submit_feedback", {{"input", {{"message", "x"}}}}), c.error);
  }
  svc.stop();
  auto down = h->error("submit_feedback", {{"input", {{"message", "x"}}}});
  EXPECT_TRUE(down.starts_with("网络连接失败，请检查网络后重试：")) << down;
}

// A build without a feedback key or without a service says so, before the user's text is
// checked, and sends nothing; without a service the update check asks no one either.
TEST_F(UpdateHarness, ABuildWithoutAServiceOrKeySaysSoAndSendsNothing) {
  // Only the feedback key is missing here; the service itself is configured.
  start({.installer = "", .key = true, .feedback_key = false});
  EXPECT_EQ(h->error("submit_feedback", {{"input", {{"message", "x"}}}}), "这个版本没有配置反馈功能");
  // A blank message gets the same text as a real one, which shows that the missing key is noticed
  // before the message is looked at.
  EXPECT_EQ(h->error("submit_feedback", {{"input", {{"message", " "}}}}), "这个版本没有配置反馈功能");
  EXPECT_TRUE(svc.requests().empty());

  h.reset();
  start({.installer = "", .key = true, .feedback_key = true, .service = false});
  // The route would answer if asked, so the empty request log below shows that no one tried.
  svc.route("/update", {{"json", {{"latest", "0.6.0"}}}});
  EXPECT_EQ(h->error("check_update"), "这个版本没有配置更新服务");
  EXPECT_EQ(h->error("submit_feedback", {{"input", {{"message", "x"}}}}), "这个版本没有配置反馈功能");
  EXPECT_TRUE(svc.requests().empty());
  // The text for a missing service follows the chosen language too.
  h->ok("set_language", {{"lang", "en"}});
  EXPECT_EQ(h->error("check_update"), "This build has no update service");
}

}  // namespace update_harness_test
