#pragma once
#include "build_paths.hpp"
// The real desktop window driven through WebKitWebDriver, for tests that act as a user would:
// a temporary HOME and XDG folders, scripted picker answers, clicks and keys by CSS selector or
// visible text, waits with a deadline and kept screenshots.
//
//   if (auto why = testkit::AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   testkit::AppWindow w;
//   w.add_dialog_answer("/some/folder");
//   w.click_text("导入文件夹");
//   w.wait_until("return document.querySelectorAll('img').length > 0");
//   w.screenshot("data-page");
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness_client.hpp"
#include "support/base64.hpp"
#include "webdriver_client.hpp"

namespace tagloom::testkit {

inline constexpr const char* kWebDriverPath = "/usr/bin/WebKitWebDriver";

// W3C key codes for keys() and press().
namespace key {
inline constexpr const char* kEnter = "\xEE\x80\x87";       // U+E007
inline constexpr const char* kEscape = "\xEE\x80\x8C";      // U+E00C
inline constexpr const char* kArrowLeft = "\xEE\x80\x92";   // U+E012
inline constexpr const char* kArrowUp = "\xEE\x80\x93";     // U+E013
inline constexpr const char* kArrowRight = "\xEE\x80\x94";  // U+E014
inline constexpr const char* kArrowDown = "\xEE\x80\x95";   // U+E015
}  // namespace key

class AppWindow {
 public:
  struct Options {
    // One JSON value per picker/message dialog, consumed in order; more can be added later.
    std::vector<sorted_json> dialog_answers;
    std::map<std::string, std::string> env;  // added to or replacing the window's environment
    std::vector<std::string> args = {"--automation"};
    std::chrono::milliseconds ready_timeout{15000};
    // A script (a function body that returns) true once the page is ready; the application's
    // own page by default.
    std::string ready;
    // Another copy of the program (one beside a worker folder of its own); the built one by default.
    std::string program;
    // A HOME the caller keeps, so that a second window starts with what the first one saved; a
    // fresh one by default.
    std::filesystem::path home;
  };

  // Why the window cannot run here, or "" when it can.
  static std::string unavailable() {
#if !defined(TAGLOOM_HAS_SHELL) || !defined(TAGLOOM_TEST_BUILD)
    return "built without the window or without automation";
#else
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no display";
    if (!std::filesystem::exists(kWebDriverPath)) return "WebKitWebDriver is not installed";
    return "";
#endif
  }

  AppWindow() : AppWindow(Options{}) {}
  explicit AppWindow(Options o) {
#if defined(TAGLOOM_HAS_SHELL) && defined(TAGLOOM_TEST_BUILD)
    if (o.home.empty()) {
      home_ = std::make_unique<TempDir>();
      home_path_ = home_->path();
    } else {
      home_path_ = o.home;
    }
    answers_ = home_path_ / "dialog-answers.jsonl";
    { std::ofstream(answers_) << ""; }
    for (auto& a : o.dialog_answers) add_dialog_answer(a);
    std::map<std::string, std::string> env = {{"HOME", home_path_.string()},
                                              {"XDG_CONFIG_HOME", (home_path_ / ".config").string()},
                                              {"XDG_DATA_HOME", (home_path_ / ".local/share").string()},
                                              {"TAGLOOM_DIALOG_ANSWERS", answers_.string()}};
    // WebDriver's screenshot waits forever for a presentation under the renderer the shell picks
    // without a GPU (DMA-BUF off), though the window itself draws; the window tests take WebKit's
    // default renderer unless the runner or the test chose one.
    if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0";
    for (auto& [k, v] : o.env) env[k] = v;
    program_ = o.program.empty() ? TAGLOOM_APP_PATH : o.program;
    session_ = std::make_unique<WebDriverSession>(kWebDriverPath, program_.string(), o.args, env);
    ready_timeout_ = o.ready_timeout;
    if (!o.ready.empty()) ready_ = o.ready;
    if (!wait_ready()) throw std::runtime_error("the page never became ready");
#else
    (void)o;
    throw std::runtime_error(unavailable());
#endif
  }

  const std::filesystem::path& home() const { return home_path_; }
  // The window's own process: the one running the program whose environment names this window's
  // answers file (the page's processes share the environment but run another program); -1 when
  // there is none.
  pid_t program_pid() const {
    const std::string mark = "TAGLOOM_DIALOG_ANSWERS=" + answers_.string();
    std::error_code bad;
    const auto app = std::filesystem::canonical(program_, bad);
    if (bad) return -1;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      if (pid <= 0) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "exe", ec) != app) continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      for (std::string var; std::getline(in, var, '\0');)
        if (var == mark) return pid;
    }
    return -1;
  }
  const std::filesystem::path& answers_file() const { return answers_; }
  // Every dialog request the window made so far, one JSON object per line.
  std::filesystem::path dialog_log() const { return answers_.string() + ".log"; }
  WebDriverSession& driver() { return *session_; }

  // Sets the interface language the page keeps in its preferences ("zh", "en", …) and reloads.
  void set_ui_language(const std::string& lang) {
    js("localStorage.setItem('tloom.lang', arguments[0])", sorted_json::array({lang}));
    reload();
  }
  void reload() {
    // The old document is marked so that it is not taken for the new one.
    js("window.__tagloomOldPage = true; setTimeout(() => location.reload(), 0)");
    if (!wait_until("return !window.__tagloomOldPage", ready_timeout_) || !wait_ready())
      throw std::runtime_error("the page never became ready after reloading");
  }

  void add_dialog_answer(const sorted_json& answer) {
    std::ofstream(answers_, std::ios::app) << answer.dump() << '\n';
  }

  // How many pickers and message boxes the window has asked for so far.
  size_t dialog_requests() const {
    std::ifstream in(answers_.string() + ".log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }

  // A bridge call from the page, settled as {"ok": value} or {"error": text}.
  sorted_json invoke(const std::string& cmd, const sorted_json& args = sorted_json::object()) {
    return session_->execute_async(R"JS(
      const [cmd, args, done] = arguments;
      window.__TAGLOOM_INTERNALS__.invoke(cmd, args).then(v => done({ok: v}), e => done({error: e}));
    )JS",
                                   sorted_json::array({cmd, args}));
  }

  sorted_json js(const std::string& script, const sorted_json& args = sorted_json::array()) {
    return session_->execute(script, args);
  }
  sorted_json js_async(const std::string& script, const sorted_json& args = sorted_json::array()) {
    return session_->execute_async(script, args);
  }

  // Polls a script (a function body that returns) until it returns something truthy; script
  // errors count as "not yet", so a page still being drawn does not end the wait.
  bool wait_until(const std::string& script, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                  const sorted_json& args = sorted_json::array()) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      try {
        auto v = session_->execute(script, args);
        if (truthy(v)) return true;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool wait_for(const std::string& css, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return wait_until("return !!document.querySelector(arguments[0])", timeout, sorted_json::array({css}));
  }
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return wait_until("return document.body.innerText.includes(arguments[0])", timeout, sorted_json::array({text}));
  }

  // A real pointer click on the first element matching `css`, waited for up to `timeout`.
  void click(const std::string& css, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    click_element(find(R"JS(return document.querySelector(arguments[0]);)JS", css, timeout, "no element " + css));
  }
  // Clicks `css` until the script `done` holds: a click while a dialog still animates in can miss.
  bool click_until(const std::string& css, const std::string& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (wait_until(done, std::chrono::milliseconds(0))) return true;
      try {
        click(css, std::chrono::milliseconds(2000));
      } catch (const std::exception&) {
      }
      if (wait_until(done, std::chrono::milliseconds(1500))) return true;
    }
    return false;
  }
  // click_until for the button named `text`.
  bool click_text_until(const std::string& text, const std::string& done,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (wait_until(done, std::chrono::milliseconds(0))) return true;
      try {
        click_text(text, "button, a, [role=button], [role=tab]", std::chrono::milliseconds(2000));
      } catch (const std::exception&) {
      }
      if (wait_until(done, std::chrono::milliseconds(1500))) return true;
    }
    return false;
  }
  // A real click on the innermost visible element under `scope` whose text is `text` (trimmed);
  // buttons and links by default.
  void click_text(const std::string& text, const std::string& scope = "button, a, [role=button], [role=tab]",
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    click_element(find(R"JS(
      const [text, scope] = arguments;
      const visible = e => e.offsetParent !== null || getComputedStyle(e).position === 'fixed';
      const all = [...document.querySelectorAll(scope)].filter(e => visible(e) && !e.disabled);
      return all.find(e => e.innerText.trim() === text) ||
             all.find(e => (e.getAttribute('aria-label') || e.title || '') === text) || null;
    )JS",
                       sorted_json::array({text, scope}), timeout, "nothing to click named " + text));
  }
  // Types into the first element matching `css` with real key events; `clear` empties it first.
  void type(const std::string& css, const std::string& text, bool clear = true,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto el = find(R"JS(return document.querySelector(arguments[0]);)JS", css, timeout, "no field " + css);
    auto id = element_id(el);
    if (clear) session_->command("POST", "/element/" + id + "/clear");
    session_->command("POST", "/element/" + id + "/value", {{"text", text}});
  }
  // Key presses sent to whatever has focus, e.g. press(key::kArrowRight).
  void press(const std::string& keys) {
    sorted_json actions = sorted_json::array();
    std::vector<std::string> units = split_utf8(keys);
    for (auto& u : units) {
      actions.push_back({{"type", "keyDown"}, {"value", u}});
      actions.push_back({{"type", "keyUp"}, {"value", u}});
    }
    session_->command("POST", "/actions",
                      {{"actions", sorted_json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
    session_->command("DELETE", "/actions");
  }

  // Saves a PNG of the window as TAGLOOM_ARTIFACTS_DIR/<name>.png and returns its path.
  std::filesystem::path screenshot(const std::string& name) {
    auto png = base64_decode(session_->command("GET", "/screenshot").get<std::string>()).value_or("");
    if (png.size() < 8 || png.substr(1, 3) != "PNG") throw std::runtime_error("the screenshot is not a PNG");
#ifdef TAGLOOM_ARTIFACTS_DIR
    std::filesystem::path dir = TAGLOOM_ARTIFACTS_DIR;
#else
    std::filesystem::path dir = std::filesystem::temp_directory_path();
#endif
    std::filesystem::create_directories(dir);
    auto path = dir / (name + ".png");
    std::ofstream(path, std::ios::binary) << png;
    return path;
  }

 private:
  bool wait_ready() { return wait_until(ready_, ready_timeout_); }
  static bool truthy(const sorted_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return true;
  }
  static std::string element_id(const sorted_json& el) {
    static constexpr const char* kKey = "element-6066-11e4-a52e-4f735466cecf";
    if (!el.is_object() || !el.contains(kKey)) throw std::runtime_error("not an element: " + el.dump());
    return el[kKey].get<std::string>();
  }
  sorted_json find(const std::string& script, const std::string& css, std::chrono::milliseconds timeout,
                   const std::string& what) {
    return find(script, sorted_json::array({css}), timeout, what);
  }
  sorted_json find(const std::string& script, const sorted_json& args, std::chrono::milliseconds timeout,
                   const std::string& what) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      try {
        auto v = session_->execute(script, args);
        if (v.is_object()) return v;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error(what);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void click_element(const sorted_json& el) {
    auto id = element_id(el);
    // A dialog still zooming in or out draws its buttons elsewhere than they will be: the click
    // would land on the wrong spot or on nothing. Wait for the motion to end (it lasts 0.3 s idle).
    wait_until("return ![...document.querySelectorAll('.ant-modal, .ant-modal-mask')]"
               ".some(e => /-(enter|appear|leave)/.test(e.className))",
               std::chrono::milliseconds(5000));
    session_->execute("arguments[0].scrollIntoView({block: 'center'})", sorted_json::array({el}));
    session_->command("POST", "/element/" + id + "/click");
  }
  static std::vector<std::string> split_utf8(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }

  std::unique_ptr<TempDir> home_;
  std::filesystem::path home_path_;
  std::filesystem::path answers_;
  std::filesystem::path program_;
  std::unique_ptr<WebDriverSession> session_;
  std::chrono::milliseconds ready_timeout_{15000};
  std::string ready_ =
      "return !!window.__TAGLOOM_INTERNALS__ && document.readyState === 'complete' && "
      "!!document.querySelector('.crumb')";
};

}  // namespace tagloom::testkit
