// Feedback and self-update in the real window, against the loopback fake of the update service and
// the fake package installer.
#include <gtest/gtest.h>

#include <fstream>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "support/base64.hpp"
#include "support/fs_util.hpp"
#include "support/sha256.hpp"
#include "update_service.hpp"
#include "version.hpp"

namespace window_update_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

// Holds the public key, the package and both signature files the two tests use.
const fs::path kMinisign = fs::path(TAGLOOM_FIXTURES) / "minisign";

// Serves both ends of the path: the update offer announces this hash, and the installer's log is
// compared with it.
std::string sha256_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

// The window with the update keys pointing at `svc`; its downloads go to `cache`.
AppWindow::Options window_options(const testkit::UpdateService& svc, const testkit::TempDir& work) {
  // Each address leads to the loopback service. The public key is the whole text of test.pub in
  // base64, not just its key line, and value() throws if the fixture is absent.
  json sites = {{"updateService", svc.base()},
                {"makerSite", svc.base() + "/"},
                {"releaseDownload", svc.base() + "/gh/releases/download/"},
                {"updater", svc.base()},
                {"updaterPubkey", base64_encode(read_file(kMinisign / "test.pub").value())},
                {"feedbackKey", std::string(64, 'c')},
                {"packageInstaller", json::array({(testkit::kTestingDir / "bin/fake-package-installer").string()})}};
  // Written before the options are returned, because the program gets this path as an argument
  // when it starts.
  testkit::write_text(work / "sites.json", dump_json(sites));
  AppWindow::Options o;
  o.args = {"--automation", "--sites", (work / "sites.json").string()};
  // The installer's log lies in the test's own folder, so its absence shows that no package was
  // handed over, and its lines tell what was.
  o.env = {{"XDG_CACHE_HOME", (work / "cache").string()},
           {"TAGLOOM_FAKE_INSTALLER_LOG", (work / "installer.jsonl").string()}};
  return o;
}

// Serves the fixture package with the given signature file and offers it as 0.6.0.
void offer_package(testkit::UpdateService& svc, const std::string& minisig) {
  // The announced hash is computed from the very bytes that are served, so the checksum fits in
  // both tests and only the signature decides between refusal and installation.
  std::string body = read_file(kMinisign / "package.bin").value();
  svc.serve("/download/tloom_0.6.0_amd64.deb", body);
  // The answer below names only the package and its hash. The signature is served at the package's
  // own address with ".minisig" added.
  svc.route("/download/tloom_0.6.0_amd64.deb.minisig", {{"body", read_file(kMinisign / minisig).value()}});
  svc.route("/update", {{"json",
                         {{"latest", "0.6.0"},
                          {"url", svc.base() + "/release/0.6.0"},
                          {"download", {{"url", svc.base() + "/download/tloom_0.6.0_amd64.deb"}, {"sha256", sha256_of(body)}}}}}});
}

void start_in_chinese(AppWindow& w) {
  w.js("localStorage.setItem('tloom.lastVersion', arguments[0])", sorted_json::array({TAGLOOM_VERSION}));
  w.set_ui_language("zh");
}

// ASSERT_TRUE needs a function returning void and leaves only that function: the test is marked as
// failed, but the caller goes on with its next step.
void ask_for_the_update(AppWindow& w) {
  w.click("[data-nav=\"settings\"]");
  w.click("[data-update=\"check\"]");
  ASSERT_TRUE(w.wait_for("[data-update=\"now\"]", 30s));
  w.click("[data-update=\"now\"]");
}

TEST(WindowUpdate, FeedbackReachesTheServiceAndABadlySignedPackageIsRefused) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::UpdateService svc;
  testkit::TempDir work;
  // The route is set before the window starts, so the feedback finds an answer waiting.
  svc.route("/feedback", {{"json", json::object()}});
  AppWindow w(window_options(svc, work));
  start_in_chinese(w);

  w.click(".top .ant-btn");
  ASSERT_TRUE(w.wait_for("[data-feedback=\"message\"]", 30s));
  w.type("[data-feedback=\"message\"]", "框画偏了");
  w.click("[data-feedback=\"send\"]");
  ASSERT_TRUE(w.wait_for_text("反馈已提交，谢谢！", 60s)) << w.screenshot("update-feedback").string();
  // The service records other requests too, so all are searched. The body is parsed only once
  // method and path fit, which keeps bodies that are not JSON away from the parser.
  bool posted = false;
  for (auto& r : svc.requests())
    posted = posted || (r["method"] == "POST" && r["path"] == "/feedback" &&
                        json::parse(r["body"].get<std::string>())["message"] == "框画偏了");
  EXPECT_TRUE(posted);

  // This signature file must be refused for the package, although the package's hash is right.
  offer_package(svc, "package.bin.other.minisig");
  ask_for_the_update(w);
  ASSERT_TRUE(w.wait_for_text("更新失败", 60s)) << w.screenshot("update-refused").string();
  EXPECT_TRUE(w.wait_until(
      "return [...document.querySelectorAll('.ant-modal-content button')].some(b => b.innerText.includes('去官网下载'))"));
  // Checked after the failure message, when the attempt is over: the package never reached the
  // installer.
  EXPECT_FALSE(fs::exists(work / "installer.jsonl"));
}

TEST(WindowUpdate, ASignedPackageGoesToTheInstallerAndTheWindowEndsWithCodeZero) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::UpdateService svc;
  testkit::TempDir work;
  // WebKitWebDriver starts this in place of the program, so its exit code can be read.
  testkit::write_text(work / "tagloom-wrapper",
                      "#!/bin/sh\n\"" + std::string(TAGLOOM_APP_PATH) + "\" \"$@\"\necho $? > \"" +
                          (work / "exit-code").string() + "\"\n",
                      0755);
  auto o = window_options(svc, work);
  // The wrapper passes its arguments on unchanged and writes the exit code only after the program
  // has ended, so the file also serves as the sign that the window is gone.
  o.program = (work / "tagloom-wrapper").string();
  AppWindow w(o);
  start_in_chinese(w);
  offer_package(svc, "package.bin.minisig");
  ask_for_the_update(w);
  // The window closes itself during the update, so the page can no longer be asked. The file is
  // polled every 100 ms for up to two minutes.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(work / "exit-code") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(work / "exit-code"));
  // The shell's echo ends the number with a line break.
  EXPECT_EQ(read_file(work / "exit-code").value(), "0\n");
  auto installs = testkit::read_json_lines(work / "installer.jsonl");
  ASSERT_EQ(installs.size(), 1u);
  // The installer saw exactly the bytes of the fixture, and it was called once.
  EXPECT_EQ(installs[0]["sha256"], sha256_of(read_file(kMinisign / "package.bin").value()));
  // The mode is compared as text, in octal: only the owner may enter the folder that holds the
  // package.
  EXPECT_EQ(installs[0]["folder_mode"], "0o700");
}

}  // namespace window_update_test
