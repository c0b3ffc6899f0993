/*
 * Checks how the table of download addresses is replaced, first by calling apply_site_overrides
 * directly, then by starting programs with --sites. The table is shared by the whole process, so
 * the in-process test holds a SitesGuard that writes the old addresses back when it ends. The
 * other two tests start separate programs and compare exit codes: 2 for refused arguments or a
 * refused sites file, 0 for a normal end.
 */
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "runtime/sites.hpp"
#include "support/process.hpp"

namespace runtime_sites_test {

using namespace tagloom;
using runtime::Site;

namespace {
// Puts the build's addresses back after a test that replaced some.
struct SitesGuard {
  // Keyed by site_key, the shape apply_site_overrides takes, so the destructor can hand it back as
  // it is. A site missing from the list below would keep its override after the test.
  json saved = json::object();
  SitesGuard() {
    for (Site s : {Site::torchIndex, Site::torchMirror, Site::pypi, Site::pypiMirror, Site::pythonMirror, Site::uvRelease,
                   Site::hfMirror})
      saved[std::string(runtime::site_key(s))] = runtime::site(s);
  }
  ~SitesGuard() { (void)runtime::apply_site_overrides(saved); }
};
}  // namespace

TEST(RuntimeSites, BuildAddressesAndOverrides) {
  SitesGuard guard;
  EXPECT_EQ(runtime::site(Site::pypiMirror), "https://pypi.tuna.tsinghua.edu.cn");
  EXPECT_EQ(runtime::site(Site::hfMirror), "https://hf-mirror.com");
  EXPECT_EQ(runtime::site_key(Site::torchMirror), "torchMirror");

  struct Case {
    std::string name;
    json obj;
    std::string error;  // "" = accepted
  };
  // The cases run in order on one table, so accepted overrides stay in place for later ones. A
  // nested pair such as {{"pypi", 5}} becomes a JSON object; an array has to be asked for with
  // json::array.
  std::vector<Case> cases = {
      {"some keys", {{"pypi", "http://127.0.0.1:8080/pypi"}, {"uvRelease", "http://127.0.0.1:8080"}}, ""},
      {"a trailing slash is dropped", {{"hfMirror", "https://127.0.0.1:9/hf/"}}, ""},
      {"unknown key", {{"pypi", "http://127.0.0.1:1"}, {"npm", "http://127.0.0.1:1"}}, "unknown site key \"npm\""},
      {"ftp", {{"pypi", "ftp://127.0.0.1/"}}, "site \"pypi\" is not an http(s) base address"},
      {"no host", {{"pypi", "http:///x"}}, "site \"pypi\" is not an http(s) base address"},
      {"a query", {{"pypi", "http://127.0.0.1/x?y=1"}}, "site \"pypi\" is not an http(s) base address"},
      {"user info", {{"pypi", "http://me:pw@127.0.0.1/x"}}, "site \"pypi\" is not an http(s) base address"},
      {"white space", {{"pypi", "http://127.0.0.1/a b"}}, "site \"pypi\" is not an http(s) base address"},
      {"not text", {{"pypi", 5}}, "site \"pypi\" is not an http(s) base address"},
      {"not an object", json::array({"pypi"}), "the sites file must hold a JSON object"},
  };
  for (auto& c : cases) {
    // A refusal must be total: in "unknown key" the valid pypi entry stands beside npm, and pypi
    // must still read as it did before the call.
    std::string before = runtime::site(Site::pypi);
    auto r = runtime::apply_site_overrides(c.obj);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().cause;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().cause, c.error) << c.name;
    EXPECT_EQ(runtime::site(Site::pypi), before) << c.name << ": nothing changes";
  }
  // Set by the first case and still there after eight refusals.
  EXPECT_EQ(runtime::site(Site::pypi), "http://127.0.0.1:8080/pypi");
  EXPECT_EQ(runtime::site(Site::hfMirror), "https://127.0.0.1:9/hf");
}

TEST(RuntimeSites, HarnessRefusesABadSitesFile) {
  testkit::TempDir home;
  struct Case {
    std::string name;
    std::string text;
    int exit;
  };
  std::vector<Case> cases = {
      {"good", R"({"pypi": "http://127.0.0.1:1"})", 0},
      {"unknown key", R"({"pypiX": "http://127.0.0.1:1"})", 2},
      {"not a base", R"({"pypi": "file:///etc"})", 2},
      {"not JSON", "{", 2},
  };
  for (auto& c : cases) {
    auto file = home.path() / "sites.json";
    testkit::write_text(file, c.text);
    testkit::Harness h(home.path(), {}, {"--sites", file.string()});
    // A refused file must end the program with 2, not let it run on with the built-in addresses.
    EXPECT_EQ(h.close(), c.exit) << c.name;
  }
  testkit::Harness missing(home.path(), {}, {"--sites", (home.path() / "none.json").string()});
  EXPECT_EQ(missing.close(), 2);
}

TEST(RuntimeSites, AFlagWithoutItsValueEndsTheProgram) {
  testkit::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // "80x" has trailing text, "" has no digits and 70000 is above 65535, the highest port number.
  // Port 0 is accepted.
  std::vector<Case> cases = {
      {{"--sites"}, 2},
      {{"--port", "0", "--sites"}, 2},
      {{"--port"}, 2},
      {{"--serve-ui"}, 2},
      {{"--port", "80x"}, 2},
      {{"--port", ""}, 2},
      {{"--port", "70000"}, 2},
      {{"--port", "0"}, 0},
  };
  for (auto& c : cases) {
    testkit::Harness h(home.path(), {}, c.args);
    EXPECT_EQ(h.close(), c.exit) << dump_json(json(c.args));
  }
#if defined(TAGLOOM_HAS_SHELL) && defined(TAGLOOM_TEST_BUILD)
  // The window program reads --sites before it opens a display.
  auto r = run_captured(ProcessBuilder(TAGLOOM_APP_PATH, {"--sites"}), std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.code, 2) << r->status.text();
#endif
}

}  // namespace runtime_sites_test
