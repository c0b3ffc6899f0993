// Typing as a hand does, through the X server (XTest), into the real window: a burst of keys
// followed at once by a click on Save stores all of the text, in every text field that saves on a
// click. WebDriver's own keys wait for each key to be handled, so they never outrun the page. The
// window has an X server of its own: the pointer would find another test's window on a shared one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "desktop_bus.hpp"
#include "support/fs_util.hpp"
#include "window_steps.hpp"

#if defined(TAGLOOM_HAS_SHELL)
// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#endif

namespace window_typing_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
using testkit::text_of;
namespace fs = std::filesystem;

namespace {

#if defined(TAGLOOM_HAS_SHELL)
// The window's client area on the screen: the top-level window of `pid`, translated to the root.
std::pair<int, int> window_origin(Display* dpy, pid_t pid) {
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  std::pair<int, int> at{-1, -1};
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && at.first < 0; ++i) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      bool ours = XGetWindowProperty(dpy, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                     &data) == Success &&
                  count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      XWindowAttributes a;
      if (!ours || !XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
      Window child;
      int x = 0, y = 0;
      XTranslateCoordinates(dpy, kids[i], root, 0, 0, &x, &y, &child);
      at = {x, y};
    }
    if (kids) XFree(kids);
  }
  return at;
}

// A person at the keyboard and mouse: real key and button events from the X server.
class Hand {
 public:
  Hand(const std::string& display, pid_t pid) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) throw std::runtime_error("no X display");
    origin_ = window_origin(dpy_, pid);
    if (origin_.first < 0) throw std::runtime_error("the window is not on the screen");
  }
  ~Hand() { XCloseDisplay(dpy_); }
  void click(std::pair<int, int> viewport) {
    XTestFakeMotionEvent(dpy_, -1, origin_.first + viewport.first, origin_.second + viewport.second, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
  }
  // Each character a key press and release, `gap` apart, on a US keyboard.
  void type(const std::string& text, std::chrono::milliseconds gap) {
    KeyCode shift = XKeysymToKeycode(dpy_, XStringToKeysym("Shift_L"));
    for (char c : text) {
      bool shifted = c == ':' || c == '_';
      std::string name = c == '/' ? "slash" : c == '.' ? "period" : c == ':' ? "semicolon" : c == '_' ? "minus"
                         : c == '-' ? "minus" : std::string(1, c);
      KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name.c_str()));
      if (!code) throw std::runtime_error("no key for " + name);
      if (shifted) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
      XFlush(dpy_);
      std::this_thread::sleep_for(gap);
    }
  }
  void select_all_and_delete() {
    KeyCode ctrl = XKeysymToKeycode(dpy_, XStringToKeysym("Control_L"));
    KeyCode a = XKeysymToKeycode(dpy_, XStringToKeysym("a"));
    KeyCode del = XKeysymToKeycode(dpy_, XStringToKeysym("BackSpace"));
    XTestFakeKeyEvent(dpy_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, a, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, a, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, ctrl, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, del, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, del, False, CurrentTime);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
  std::pair<int, int> origin_;
};
#endif

// The centre of the first element matching `css`, in viewport pixels, once it is in view.
std::pair<int, int> centre(AppWindow& w, const std::string& css) {
  auto p = w.js(R"JS(
    const e = document.querySelector(arguments[0]);
    e.scrollIntoView({block: 'center'});
    const b = e.getBoundingClientRect();
    return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
  )JS",
                sorted_json::array({css}));
  return {p[0].get<int>(), p[1].get<int>()};
}

}  // namespace

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Fast enough that keys wait behind each other on any machine; the issue saw it at 33 keys a second.
constexpr auto kGap = std::chrono::milliseconds(2);
// The keys behind a click reach a loaded page one event at a time, each up to some 300 ms (a
// 31-key path took 7 s on two busy cores), and the save only goes once they all have.
constexpr auto kDrained = std::chrono::seconds(30);

#if defined(TAGLOOM_HAS_SHELL)
// Empties the field, types `text` as a burst and clicks `button` right after the last key.
void burst(AppWindow& w, Hand& hand, const std::string& field, const std::string& text, const std::string& button = "") {
  hand.click(centre(w, field));
  ASSERT_TRUE(w.wait_until("return document.activeElement === document.querySelector(arguments[0])", 5s,
                           sorted_json::array({field})))
      << field;
  hand.select_all_and_delete();
  ASSERT_TRUE(w.wait_until("return document.querySelector(arguments[0]).value === ''", 5s, sorted_json::array({field})));
  auto at = button.empty() ? std::pair<int, int>{} : centre(w, button);
  hand.type(text, kGap);
  if (!button.empty()) return hand.click(at);
  // No click follows: the field takes every key before the next step clicks elsewhere.
  EXPECT_TRUE(w.wait_until("return document.querySelector(arguments[0]).value === arguments[1]", kDrained,
                           sorted_json::array({field, text})))
      << field;
}

json stored_settings(AppWindow& w) {
  auto text = read_file(w.home() / ".config/com.dovecrest.tagloom/settings.json").value_or("");
  auto v = parse_json_strict(text);
  return v && v->is_object() ? *v : json::object();
}

bool wait_for(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}
#endif

TEST(WindowTyping, ABurstOfKeysThenSaveStoresTheWholeText) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
#if defined(TAGLOOM_HAS_SHELL)
  if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
  testkit::Server xvfb({kXvfb, "-displayfd", "", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, 2);
  const std::string display = ":" + xvfb.line();
  AppWindow::Options o;
  o.env = {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}};
  AppWindow w(o);
  w.set_ui_language("zh");
  // The platform card's fields are shown whatever the language.
  w.js("localStorage.setItem('tloom.vistary', '1')");
  w.click("[data-nav=\"settings\"]");
  ASSERT_TRUE(w.wait_for("[data-card=\"env\"] .ant-descriptions", 30s));
  Hand hand(display, w.program_pid());

  // The Python path.
  const std::string python = "/opt/envs/torch/bin/python3.11";
  burst(w, hand, "[data-field=\"python\"]", python, "[data-action=\"save-python\"]");
  EXPECT_TRUE(wait_for(kDrained, [&] { return stored_settings(w).value("python", json()) == python; }))
      << stored_settings(w).dump() << " / field " << w.js("return document.querySelector('[data-field=\"python\"]').value");

  // The platform's address and key, saved by one click.
  // The page is still drawing the status the save brought: a click may land beside the link.
  ASSERT_TRUE(w.click_until("[data-action=\"platform-advanced\"]", "return !!document.querySelector('[data-field=\"aiKey\"]')"));
  const std::string address = "http://127.0.0.1:9/vy", key = "vy_0123456789abcdef";
  burst(w, hand, "input[data-field=\"aiUrl\"]", address);
  burst(w, hand, "input[data-field=\"aiKey\"]", key, "[data-action=\"platform-save\"]");
  EXPECT_TRUE(wait_for(kDrained, [&] {
    auto s = stored_settings(w);
    return s.value("aiUrl", json()) == address && s.value("aiKey", json()) == key;
  })) << stored_settings(w).dump();

  // A member's name, and the host's name the share starts with.
  fs::create_directories(w.home() / "projects");
  testkit::ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "crew"}, {"task", "detect"}});
  w.reload();
  w.click("[data-nav=\"team\"]");
  ASSERT_TRUE(w.wait_for("[data-testid=\"new-member-name\"]", 15s)) << text_of(w, "body");
  burst(w, hand, "[data-testid=\"new-member-name\"]", "zhangsan", "[data-testid=\"add-member\"]");
  ASSERT_TRUE(w.wait_for(".ant-modal-confirm-success", kDrained)) << text_of(w, "body");
  auto members = testkit::ok(w, "team_members");
  ASSERT_EQ(members.size(), 1u) << members.dump();
  EXPECT_EQ(members[0]["name"], "zhangsan");
  w.click(".ant-modal-confirm-success .ant-btn-primary");
  ASSERT_TRUE(w.wait_until("return !document.querySelector('.ant-modal-confirm-success')", 5s));

  burst(w, hand, "[data-testid=\"share-host\"]", "laowang", "[data-testid=\"share-start\"]");
  ASSERT_TRUE(w.wait_for_text("协作已开启", kDrained)) << text_of(w, "body");
  EXPECT_EQ(testkit::ok(w, "share_status")["options"]["hostName"], "laowang");
  testkit::ok(w, "share_stop");
#endif
}

}  // namespace window_typing_test
