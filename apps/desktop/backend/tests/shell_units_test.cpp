// Shell pieces that need no display: the plugin allow-list, scheme answers, file drops, the pool.
#ifdef TAGLOOM_HAS_SHELL
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "i18n/translate.hpp"
#include "lib/startup.hpp"
#include "shell/bridge_script.hpp"
#include "shell/drop.hpp"
#include "shell/permissions.hpp"
#include "shell/schemes.hpp"
#include "shell/worker_pool.hpp"
#include "webui/assets.hpp"

using namespace tagloom;
using namespace tagloom::shell;

TEST(ShellPermissions, PluginCommandsAgainstTheAllowList) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", true},
      {"plugin:dialog|open", true},
      {"plugin:dialog|save", true},
      {"plugin:dialog|message", true},
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:window|title", true},
      {"plugin:window|inner_size", true},
      {"plugin:notification|notify", true},
      {"plugin:updater|check", false},
      {"plugin:updater|download_and_install", false},
      {"plugin:window|set_title", false},
      {"plugin:window|close", false},
      {"plugin:window|create", false},
      {"plugin:webview|create_webview", false},
      {"plugin:dialog|ask", false},  // ask and confirm are permissions of "message", not commands
      {"plugin:Dialog|open", false},
      {"plugin:dialog|open ", false},
  };
  for (auto& c : cases) {
    auto p = parse_plugin_command(c.name);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(plugin_command_allowed("main", *p), c.allowed) << c.name;
    EXPECT_FALSE(plugin_command_allowed("other", *p)) << c.name;
  }
  EXPECT_EQ(not_allowed_text("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
}

TEST(ShellPermissions, NamesThatAreNoPluginCommand) {
  for (const char* name : {"set_language", "plugin:", "plugin:dialog", "plugin:|open", "plugin:dialog|", "Plugin:app|version"}) {
    EXPECT_FALSE(parse_plugin_command(name)) << name;
  }
}

TEST(ShellPermissions, ResolvedSetHas112CommandsPerPlugin) {
  auto all = allowed_plugin_commands();
  EXPECT_EQ(all.size(), 112u);
  std::map<std::string, int> per;
  for (auto& c : all) ++per[std::string(c.plugin)];
  std::map<std::string, int> expected = {{"app", 8},   {"dialog", 3},        {"event", 4},     {"image", 5},
                                         {"menu", 22}, {"notification", 17}, {"path", 8},      {"resources", 1},
                                         {"tray", 12}, {"webview", 4},       {"window", 28}};
  EXPECT_EQ(per, expected);
  EXPECT_EQ(per.count("updater"), 0u);
}

TEST(ShellSchemes, AppPagesCarryThePolicyScriptsDoNot) {
  auto page = app_response("/");
  EXPECT_EQ(page.status, 200);
  ASSERT_FALSE(page.headers.empty());
  EXPECT_EQ(page.headers.front().first, "Content-Type");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"), webui::page_policy());
  EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);

  // Another page id of the single-page app gets the same page.
  EXPECT_EQ(app_response("/data/7").body, page.body);

  for (auto& f : webui::embedded_files()) {
    if (!f.path.ends_with(".js")) continue;
    auto r = app_response(f.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.header("Content-Security-Policy"), "");
    EXPECT_EQ(r.body.size(), f.size);
  }
}

TEST(ShellSchemes, TgWithoutAProjectIs404WithTheText) {
  i18n::set_language("zh");
  state::StateRegistry states;
  lib::register_states(states);
  for (const char* path : {"/image/42", "/thumb/1", "/", "/x"}) {
    auto r = tg_response(states, path);
    EXPECT_EQ(r.status, 404);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "还没有打开项目") << path;
  }
  i18n::set_language("en");
  EXPECT_EQ(tg_response(states, "/image/1").body, i18n::translate("还没有打开项目"));
  EXPECT_NE(tg_response(states, "/image/1").body, "还没有打开项目");
  i18n::set_language("zh");
}

TEST(ShellDrop, UriListGivesLocalPathsOnly) {
  auto paths = paths_from_uri_list(
      "# a comment\r\nfile:///home/u/a%20b.jpg\r\nhttps://example.com/x.png\r\n"
      "file:///home/u/%E5%9B%BE/\r\n\r\nfile:///tmp/last.png");
  std::vector<std::string> expected = {"/home/u/a b.jpg", "/home/u/图/", "/tmp/last.png"};
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(paths_from_uri_list("").empty());
  EXPECT_TRUE(paths_from_uri_list("not a uri\n").empty());
}

TEST(ShellWorkerPool, ManyRequestsNeverMoreThreadsThanThePool) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 200; ++i)
      pool.post([&] {
        {
          std::lock_guard lock(mu);
          seen.insert(std::this_thread::get_id());
        }
        ++done;
      });
    pool.stop();  // runs what is queued first
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(seen.size(), 3u);
}

TEST(ShellBridge, ScriptCarriesTheKeyAndKeysDiffer) {
  auto a = make_invoke_key(), b = make_invoke_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  auto s = bridge_script(a);
  EXPECT_NE(s.find("'" + a + "'"), std::string::npos);
  EXPECT_EQ(s.find("@KEY@"), std::string::npos);
  EXPECT_NE(s.find(std::string(kInternalsName)), std::string::npos);
}
#endif
