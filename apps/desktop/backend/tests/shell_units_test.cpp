// Shell pieces that need no display: the plugin allow-list, scheme answers, file drops, the pool.
#ifdef TAGLOOM_HAS_SHELL
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "app/startup.hpp"
#include "shell/bridge_script.hpp"
#include "shell/drop.hpp"
#include "shell/languages.hpp"
#include "shell/painting.hpp"
#include "shell/permissions.hpp"
#include "shell/schemes.hpp"
#include "shell/worker_pool.hpp"
#include "webui/assets.hpp"

namespace shell_units_test {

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

const PermissionManifest* manifest(std::string_view name) {
  for (auto& m : permission_manifests())
    if (m.name == name) return &m;
  return nullptr;
}

std::vector<std::string> names(const std::vector<PluginCommand>& cmds) {
  std::vector<std::string> out;
  for (auto& c : cmds) out.push_back(std::string(c.plugin) + "|" + std::string(c.command));
  return out;
}

TEST(ShellPermissions, TheWindowsCapabilityGrantsCoreDialogAndNotificationOnly) {
  const Capability& cap = main_capability();
  EXPECT_EQ(cap.identifier, "main-capability");
  ASSERT_EQ(cap.windows.size(), 1u);
  EXPECT_EQ(cap.windows[0], "main");
  EXPECT_TRUE(cap.local_pages_only);
  std::vector<std::string_view> granted(cap.permissions.begin(), cap.permissions.end());
  EXPECT_EQ(granted, (std::vector<std::string_view>{"core:default", "dialog:default", "notification:default"}));

  // The allow-list the bridge consults is exactly what the manifests resolve to.
  auto resolved = resolve_capability(cap, permission_manifests());
  ASSERT_TRUE(resolved) << format_error(resolved.error());
  auto all = allowed_plugin_commands();
  EXPECT_EQ(*resolved, std::vector<PluginCommand>(all.begin(), all.end()));
}

TEST(ShellPermissions, UpdaterPermissionsAreCarriedButNotGranted) {
  const PermissionManifest* updater = manifest("updater");
  ASSERT_TRUE(updater);
  std::vector<std::string_view> defaults(updater->default_set.begin(), updater->default_set.end());
  EXPECT_EQ(defaults, (std::vector<std::string_view>{"allow-check", "allow-download", "allow-install",
                                                     "allow-download-and-install"}));
  // Granting them would work: the manifest is complete, only the capability leaves it out.
  constexpr std::string_view windows[] = {"main"};
  constexpr std::string_view perms[] = {"updater:default", "updater:deny-install"};
  Capability with_updater{"t", windows, true, perms};
  auto r = resolve_capability(with_updater, permission_manifests());
  ASSERT_TRUE(r) << format_error(r.error());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"updater|check", "updater|download", "updater|download_and_install"}));

  for (auto& c : allowed_plugin_commands()) EXPECT_NE(c.plugin, "updater") << c.command;
  for (const char* cmd : {"check", "download", "install", "download_and_install"})
    EXPECT_FALSE(plugin_command_allowed("main", {"updater", cmd})) << cmd;
}

TEST(ShellPermissions, ResolvingAliasesDenialsAndUnknownNames) {
  constexpr std::string_view windows[] = {"main"};
  struct Case {
    std::vector<std::string_view> perms;
    std::vector<std::string> allowed;  // empty with `fails`
    bool fails = false;
  } cases[] = {
      {{"dialog:allow-confirm"}, {"dialog|message"}},
      {{"dialog:allow-ask", "dialog:allow-save"}, {"dialog|message", "dialog|save"}},
      {{"dialog:default", "dialog:deny-open"}, {"dialog|message", "dialog|save"}},
      {{"dialog:default", "dialog:deny-confirm"}, {"dialog|open", "dialog|save"}},
      {{"core:window:allow-set-title"}, {"window|set_title"}},
      {{"core:app:default"},
       {"app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
        "app|shell_version", "app|supports_multiple_windows", "app|version"}},
      {{"dialog:allow-fly"}, {}, true},
      {{"nosuch:default"}, {}, true},
      {{"core:window:allow-"}, {}, true},
      {{"dialog:open"}, {}, true},
      {{"default"}, {}, true},
  };
  for (auto& c : cases) {
    Capability cap{"t", windows, true, c.perms};
    auto r = resolve_capability(cap, permission_manifests());
    std::string label = std::string(c.perms.front());
    if (c.fails) {
      EXPECT_FALSE(r) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << format_error(r.error());
    EXPECT_EQ(names(*r), c.allowed) << label;
  }
}

TEST(ShellPermissions, WindowChangingCommandsHavePermissionsButStayRefused) {
  for (const char* cmd : {"set_title", "set_size", "set_position", "set_focus", "set_theme", "set_fullscreen",
                          "start_dragging", "close", "create"}) {
    const PermissionManifest* w = manifest("core:window");
    ASSERT_TRUE(w);
    EXPECT_NE(std::find(w->commands.begin(), w->commands.end(), cmd), w->commands.end()) << cmd;
    EXPECT_FALSE(plugin_command_allowed("main", {"window", cmd})) << cmd;
  }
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
  app::register_states(states);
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

// The development server's origin is exactly http://127.0.0.1:1420; without the development side
// (this build) its pages are not the window's own and the window opens the embedded front end.
TEST(ShellSchemes, OnlyTheDevelopmentServersOriginIsIt) {
  struct Case {
    const char* uri;
    bool dev;
  } cases[] = {
      {"http://127.0.0.1:1420/", true},       {"http://127.0.0.1:1420/src/main.tsx?t=1", true},
      {"HTTP://127.0.0.1:1420/", true},       {"http://127.0.0.1:14200/", false},
      {"http://127.0.0.1/", false},           {"https://127.0.0.1:1420/", false},
      {"http://localhost:1420/", false},      {"http://127.0.0.1:1420@evil.example/", false},
      {"http://127.0.0.2:1420/", false},      {"ws://127.0.0.1:1420/", false},
      {"app://localhost/", false},            {"not a uri", false},
  };
  for (auto& c : cases) EXPECT_EQ(on_development_server(c.uri), c.dev) << c.uri;
  EXPECT_EQ(start_page(), "app://localhost/");
  EXPECT_TRUE(is_own_page("app://localhost/index.html"));
  EXPECT_FALSE(is_own_page("http://127.0.0.1:1420/"));
  EXPECT_FALSE(is_own_page("app://other/"));
}

TEST(ShellLanguages, LocaleNamesBecomeLanguageTags) {
  struct Case {
    std::vector<const char*> names;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"zh_TW.UTF-8", "zh_TW", "zh.UTF-8", "zh", "C"}, {"zh-TW", "zh"}},
      {{"zh_CN", "zh", "en_US", "en", "C"}, {"zh-CN", "zh", "en-US", "en"}},
      {{"de_DE@euro", "de_DE", "de", "POSIX"}, {"de-DE", "de"}},
      {{"C.UTF-8", "C"}, {}},
      {{}, {}},
  };
  for (auto c : cases) {
    c.names.push_back(nullptr);
    EXPECT_EQ(shell::locale_languages(c.names.data()), c.want) << (c.names[0] ? c.names[0] : "none");
  }
}

TEST(ShellPainting, SoftwarePathsOnlyWithoutARenderNodeAndNeverOverTheUsers) {
  constexpr const char* kCpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
  auto read = [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const std::optional<std::string> saved[2] = {read(kCpu), read(kDmabuf)};
  testkit::TempDir dir;
  auto touch = [&](const char* name) { std::ofstream(dir / name) << ""; };
  auto put = [](const char* var, const char* value) {
    if (value)
      ::setenv(var, value, 1);
    else
      ::unsetenv(var);
  };
  auto now = [&](const char* var) { return read(var).value_or("unset"); };

  struct Case {
    const char* what;
    std::vector<const char*> files;  // under the folder; none and no folder differ
    bool folder;
    const char* cpu;  // each variable as the user left it, or unset
    const char* dmabuf;
    int set;
    const char* cpu_after;
    const char* dmabuf_after;
  } cases[] = {
      {"no folder", {}, false, nullptr, nullptr, 2, "1", "1"},
      {"empty folder", {}, true, nullptr, nullptr, 2, "1", "1"},
      {"display card only", {"card0"}, true, nullptr, nullptr, 2, "1", "1"},
      {"render node", {"card0", "renderD128"}, true, nullptr, nullptr, 0, "unset", "unset"},
      {"user said no to processor painting", {}, true, "0", nullptr, 1, "0", "1"},
      {"user keeps the DMA-BUF renderer", {}, true, nullptr, "0", 1, "1", "0"},
      {"user chose both", {}, true, "0", "0", 0, "0", "0"},
      {"user said yes on a GPU", {"renderD128"}, true, "1", nullptr, 0, "1", "unset"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path());
    if (c.folder) std::filesystem::create_directories(dir.path());
    for (auto* f : c.files) touch(f);
    put(kCpu, c.cpu);
    put(kDmabuf, c.dmabuf);
    EXPECT_EQ(has_render_node(dir.path()), std::find(c.files.begin(), c.files.end(), std::string_view("renderD128")) !=
                                               c.files.end())
        << c.what;
    EXPECT_EQ(prefer_software_paths_without_gpu(dir.path()), c.set) << c.what;
    EXPECT_EQ(now(kCpu), c.cpu_after) << c.what;
    EXPECT_EQ(now(kDmabuf), c.dmabuf_after) << c.what;
  }
  put(kCpu, saved[0] ? saved[0]->c_str() : nullptr);
  put(kDmabuf, saved[1] ? saved[1]->c_str() : nullptr);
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

}  // namespace shell_units_test
#endif
