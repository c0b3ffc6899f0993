// Where the window's page comes from: in the development build the page of the development server
// on 127.0.0.1:1420, with the bridge.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_window.hpp"
#include "loopback_fake.hpp"
#include "version.hpp"

namespace window_frontend_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> logged_paths(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line).value("path", ""));
  return out;
}

}  // namespace

// The development build's window (switched on at run time in the test build) opens the development
// server's page, runs its scripts, inline ones included as the development server writes them, and
// gives it the bridge and the image scheme; a reload, as the server asks for after a change, lands
// there again.
TEST(WindowDevFrontEnd, TheWindowShowsTheDevelopmentServersPageWithTheBridge) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  const fs::path site = dir / "site";
  fs::create_directories(site / "src");
  std::ofstream(site / "index.html") << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tagloom</title>"
                                        "<script type=\"module\">window.__inline = true;</script>"
                                        "<script type=\"module\" src=\"/src/main.js\"></script></head>"
                                        "<body><div id=\"root\"></div></body></html>";
  std::ofstream(site / "src" / "main.js") << "document.getElementById('root').textContent = 'from the dev server';\n"
                                             "window.__devReady = true;\n";
  const fs::path log = dir / "requests.jsonl";
  testkit::LoopbackFake server("dev_server/server.py", {"1420", site.string(), log.string()}, "development server");
  if (server.hello().contains("busy"))
    GTEST_SKIP() << "127.0.0.1:1420, the development server's port, is taken by another program ("
                 << server.hello()["busy"].get<std::string>() << ")";

  AppWindow::Options o;
  o.env = {{"TAGLOOM_TEST_DEV_FRONTEND", site.string()}};
  o.ready = "return window.__devReady === true && !!window.__TAGLOOM_INTERNALS__";
  AppWindow w(o);
  EXPECT_EQ(w.js("return location.href"), "http://127.0.0.1:1420/");
  EXPECT_EQ(w.js("return document.getElementById('root').textContent"), "from the dev server");
  EXPECT_EQ(w.js("return window.__inline === true"), true);
  EXPECT_EQ(w.invoke("plugin:app|version"), (sorted_json{{"ok", TAGLOOM_VERSION}}));
  // The page's commands reach the back end, and the image scheme answers this origin too.
  auto made = w.invoke("create_project", {{"parent", dir.path().string()}, {"name", "dev"}, {"task", "detect"}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const std::string picture = (fs::path(TAGLOOM_FIXTURES) / "dataset_export" / "red.png").string();
  auto imported = w.invoke("import_images", {{"paths", {picture}}, {"copy", false}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  auto listed = w.invoke("list_images", {{"offset", 0}, {"limit", 1}});
  ASSERT_EQ(listed["ok"]["items"].size(), 1u) << listed.dump();
  auto thumb = w.js_async(R"JS(
    const [id, done] = arguments;
    const img = new Image();
    img.onload = () => done(img.naturalWidth);
    img.onerror = () => done('error');
    img.src = 'tg://localhost/thumb/' + id + '?p=dev';
  )JS",
                          sorted_json::array({listed["ok"]["items"][0]["id"]}));
  EXPECT_TRUE(thumb.is_number() && thumb.get<int>() > 0) << thumb.dump();
  auto paths = logged_paths(log);
  for (const char* want : {"/", "/src/main.js"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;

  w.reload();
  EXPECT_EQ(w.js("return location.href"), "http://127.0.0.1:1420/");
  EXPECT_EQ(w.invoke("plugin:app|version"), (sorted_json{{"ok", TAGLOOM_VERSION}}));
}

}  // namespace window_frontend_test
