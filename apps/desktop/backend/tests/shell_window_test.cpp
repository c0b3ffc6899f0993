// The real window under a display, driven through WebKitWebDriver: one program, one session for
// the whole suite. Skipped without a display.
#if defined(TAGLOOM_HAS_SHELL) && defined(TAGLOOM_TEST_BUILD)
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "harness_client.hpp"
#include "support/base64.hpp"
#include "version.hpp"
#include "webdriver_client.hpp"

namespace shell_window_test {

using namespace tagloom;
using testkit::WebDriverSession;

namespace {

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// invoke(cmd, args) in the page, settled as {ok} or {error}.
constexpr const char* kInvokeJs = R"JS(
  const [cmd, args, done] = arguments;
  window.__TAGLOOM_INTERNALS__.invoke(cmd, args).then(v => done({ok: v}), e => done({error: e}));
)JS";

class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !std::filesystem::exists(kDriver)) return;
    home_ = std::make_unique<testkit::TempDir>();
    answers_ = home_->path() / "dialog-answers.jsonl";
    std::ofstream(answers_) << "[\"/data/a.jpg\",\"/data/b.jpg\"]\n\"/data/out.zip\"\ntrue\n";
    try {
      session_ = std::make_unique<WebDriverSession>(
          kDriver, TAGLOOM_APP_PATH, std::vector<std::string>{"--automation"},
          std::map<std::string, std::string>{{"HOME", home_->path().string()},
                                             {"XDG_CONFIG_HOME", (home_->path() / ".config").string()},
                                             {"XDG_DATA_HOME", (home_->path() / ".local/share").string()},
                                             {"TAGLOOM_DIALOG_ANSWERS", answers_.string()},
                                             {"TAGLOOM_TEST_TICK_MS", "40"}});
      for (int i = 0; i < 200; ++i) {
        if (session_->execute("return !!window.__TAGLOOM_INTERNALS__ && document.readyState === 'complete'") == true)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      setup_error_ = "the page never became ready";
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    session_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!std::filesystem::exists(kDriver)) GTEST_SKIP() << "WebKitWebDriver is not installed";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(session_);
  }
  static sorted_json invoke(const std::string& cmd, const sorted_json& args = sorted_json::object()) {
    return session_->execute_async(kInvokeJs, sorted_json::array({cmd, args}));
  }
  // Puts a new answers file in place (the window starts again at its first line) and clears the log.
  static void script_dialogs(const std::vector<std::string>& lines) {
    auto tmp = answers_.string() + ".new";
    {
      std::ofstream out(tmp);
      for (auto& l : lines) out << l << '\n';
    }
    std::filesystem::rename(tmp, answers_);
    std::filesystem::remove(answers_.string() + ".log");
  }
  static std::vector<sorted_json> dialog_log() {
    std::vector<sorted_json> out;
    std::ifstream in(answers_.string() + ".log");
    for (std::string line; std::getline(in, line);) out.push_back(sorted_json::parse(line));
    return out;
  }

  static inline std::unique_ptr<testkit::TempDir> home_;
  static inline std::filesystem::path answers_;
  static inline std::unique_ptr<WebDriverSession> session_;
  static inline std::string setup_error_;
};

TEST_F(ShellWindow, TitleAndSizesOfTheMainWindow) {
  EXPECT_EQ(session_->command("GET", "/title"), "Tagloom");
  EXPECT_EQ(invoke("plugin:window|title"), (sorted_json{{"ok", "Tagloom"}}));
  auto inner = invoke("plugin:window|inner_size");
  auto scale = invoke("plugin:window|scale_factor")["ok"].get<int>();
  EXPECT_EQ(inner["ok"], (sorted_json{{"width", 1440 * scale}, {"height", 900 * scale}}));
  EXPECT_TRUE(session_->execute("return location.href.startsWith('app://localhost/')").get<bool>());

  // Shrinking stops at the minimum; growing back works.
  auto small = session_->command("POST", "/window/rect", {{"width", 800}, {"height", 500}});
  EXPECT_GE(small["width"].get<int>(), 1100);
  EXPECT_GE(small["height"].get<int>(), 700);
  auto back = session_->command("POST", "/window/rect", {{"width", 1440}, {"height", 900}});
  EXPECT_EQ(back["width"], 1440);
  EXPECT_EQ(back["height"], 900);
}

TEST_F(ShellWindow, BridgeRoundTripsAndRefusals) {
  struct Case {
    const char* cmd;
    sorted_json args;
    sorted_json reply;
  } cases[] = {
      {"set_language", {{"lang", "zh"}}, {{"ok", nullptr}}},
      {"plugin:app|version", sorted_json::object(), {{"ok", TAGLOOM_VERSION}}},
      {"set_language",
       sorted_json::object(),
       {{"error", "invalid args `lang` for command `set_language`: command set_language missing required key lang"}}},
      {"whoami", sorted_json::object(), {{"error", "Command whoami not found"}}},
      {"Set_language", {{"lang", "zh"}}, {{"error", "Command Set_language not found"}}},
      {"plugin:updater|check", sorted_json::object(), {{"error", "Command plugin:updater|check not allowed by ACL"}}},
      {"plugin:window|set_title",
       {{"title", "x"}},
       {{"error", "Command plugin:window|set_title not allowed by ACL"}}},
  };
  for (auto& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.reply) << c.cmd;
  EXPECT_EQ(session_->command("GET", "/title"), "Tagloom");
}

TEST_F(ShellWindow, CallsWithoutTheInvokeKeyAreRefused) {
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    window.webkit.messageHandlers.tagloom.postMessage({key: 'guess', cmd: 'set_language', args: {lang: 'en'}})
      .then(v => done(JSON.parse(v)), e => done({thrown: String(e)}));
  )JS");
  EXPECT_EQ(r, (sorted_json{{"error", "invalid call"}}));
  // The bridge object cannot be replaced by the page.
  EXPECT_TRUE(session_->execute(R"JS(
    const before = window.__TAGLOOM_INTERNALS__;
    try { window.__TAGLOOM_INTERNALS__ = {}; } catch (e) {}
    return window.__TAGLOOM_INTERNALS__ === before && Object.isFrozen(before);
  )JS").get<bool>());
}

TEST_F(ShellWindow, DialogsAnswerFromTheScriptedFile) {
  script_dialogs({R"(["/data/a.jpg","/data/b.jpg"])", R"("/data/out.zip")", "true"});
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"multiple", true}, {"title", "选择图片"}}}}),
            (sorted_json{{"ok", {"/data/a.jpg", "/data/b.jpg"}}}));
  EXPECT_EQ(invoke("plugin:dialog|save", {{"options", {{"defaultPath", "/data/out.zip"}}}}),
            (sorted_json{{"ok", "/data/out.zip"}}));
  EXPECT_EQ(invoke("plugin:dialog|message", {{"message", "继续？"}, {"buttons", "OkCancel"}}),
            (sorted_json{{"ok", true}}));
  // Answers used up: the next picker is cancelled.
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"directory", true}}}}), (sorted_json{{"ok", nullptr}}));
  std::ifstream log(answers_.string() + ".log");
  std::string first;
  std::getline(log, first);
  EXPECT_NE(first.find("选择图片"), std::string::npos) << first;
}

TEST_F(ShellWindow, AlertAndConfirmAreNativeMessageBoxes) {
  script_dialogs({"true", "true", "false"});
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    (async () => {
      const alerted = await window.alert('图片已导入');
      const ok = await window.confirm('删除 3 张图片？');
      const cancelled = await window.confirm('再删一次？');
      const unanswered = await window.confirm(42);  // answers used up: the box counts as closed
      return {alerted: alerted === undefined ? 'undefined' : alerted, ok, cancelled, unanswered};
    })().then(done, e => done({thrown: String(e)}));
  )JS");
  EXPECT_EQ(r, (sorted_json{{"alerted", "undefined"}, {"ok", true}, {"cancelled", false}, {"unanswered", false}}));
  auto log = dialog_log();
  ASSERT_EQ(log.size(), 4u);
  struct Want {
    const char* message;
    const char* buttons;
  } want[] = {{"图片已导入", "Ok"}, {"删除 3 张图片？", "OkCancel"}, {"再删一次？", "OkCancel"}, {"42", "OkCancel"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i]["dialog"], "message");
    EXPECT_EQ(log[i]["request"]["message"], want[i].message);
    EXPECT_EQ(log[i]["request"]["buttons"], want[i].buttons);
  }
}

TEST_F(ShellWindow, PageHasTheNotificationObjectOfTheShell) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool may_have_bus = (bus && *bus) || (runtime && *runtime);
  auto r = session_->execute(R"JS(
    return {type: typeof Notification, permission: Notification.permission,
            request: typeof Notification.requestPermission,
            shells: Notification.toString().includes('plugin:notification|notify')};
  )JS");
  EXPECT_EQ(r["type"], "function");
  EXPECT_EQ(r["request"], "function");
  EXPECT_EQ(r["shells"], true);
  if (!may_have_bus) EXPECT_EQ(r["permission"], "denied");
  else EXPECT_TRUE(r["permission"] == "granted" || r["permission"] == "denied") << r.dump();
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted"), (sorted_json{{"ok", r["permission"] == "granted"}}));
}

TEST_F(ShellWindow, EventsFromABackEndThreadReachListenersUntilUnlisten) {
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    const I = window.__TAGLOOM_INTERNALS__;
    const seen = [];
    const cb = I.transformCallback(m => seen.push(m));
    I.invoke('plugin:event|listen', {event: 'test-tick', target: {kind: 'Any'}, handler: cb}).then(eventId => {
      const wait = () => {
        if (seen.length < 3) return setTimeout(wait, 10);
        I.invoke('plugin:event|unlisten', {event: 'test-tick', eventId}).then(() => {
          const count = seen.length;
          setTimeout(() => done({eventId, seen: seen.slice(0, 3), more: seen.length - count}), 300);
        });
      };
      wait();
    }, e => done({error: e}));
  )JS");
  ASSERT_TRUE(r.contains("seen")) << r.dump();
  auto id = r["eventId"];
  int64_t prev = 0;
  for (auto& m : r["seen"]) {
    EXPECT_EQ(m["event"], "test-tick");
    EXPECT_EQ(m["id"], id);
    EXPECT_GT(m["payload"]["n"].get<int64_t>(), prev);
    prev = m["payload"]["n"].get<int64_t>();
  }
  EXPECT_EQ(r["more"], 0) << "ticks still delivered after unlisten";
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}),
            (sorted_json{{"error", "invalid event name: bad name!"}}));
}

TEST_F(ShellWindow, PolicyRefusesInlineScriptsButNotInlineStyles) {
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    let violation = null, color = null, finished = false;
    // The report is a task of its own: on a loaded machine it comes well after the script is refused.
    const finish = () => { if (!finished) { finished = true; done({ran: window.__inlineRan === true, violation, color}); } };
    document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; setTimeout(finish, 0); });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    const el = document.createElement('div');
    el.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(el);
    color = getComputedStyle(el).color;
    el.remove();
    setTimeout(finish, 10000);
  )JS");
  EXPECT_EQ(r["ran"], false);
  EXPECT_NE(r["violation"].get<std::string>().find("script-src"), std::string::npos) << r.dump();
  EXPECT_EQ(r["color"], "rgb(1, 2, 3)");
}

TEST_F(ShellWindow, TgAnswers404AndOtherSchemesStayOut) {
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    const img = new Image();
    img.onload = () => done('load');
    img.onerror = () => done('error');
    img.src = 'tg://localhost/image/1?p=abc';
  )JS");
  EXPECT_EQ(r, "error");
  // A page of another scheme never replaces the app's page.
  auto nav = session_->execute_async(R"JS(
    const done = arguments[0];
    location.href = 'file:///etc/hostname';
    setTimeout(() => done(location.href), 400);
  )JS");
  EXPECT_TRUE(nav.get<std::string>().starts_with("app://localhost/")) << nav;
}

TEST_F(ShellWindow, ScreenshotIsKept) {
  auto png = base64_decode(session_->command("GET", "/screenshot").get<std::string>()).value_or("");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::create_directories(TAGLOOM_ARTIFACTS_DIR);
  std::ofstream(std::filesystem::path(TAGLOOM_ARTIFACTS_DIR) / "window.png", std::ios::binary) << png;
}

}  // namespace

}  // namespace shell_window_test
#endif
