// The window's side of the desktop, on an X display and a session bus of the test's own so that no
// other window or notification service gets in the way: files dropped through the X drag-and-drop
// protocol, the attention hint and desktop notifications.
#if defined(TAGLOOM_HAS_SHELL) && defined(TAGLOOM_TEST_BUILD)
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_window.hpp"
#include "desktop_bus.hpp"
#include "shell/dialogs.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#if defined(__SANITIZE_ADDRESS__)
// The font cache that GTK's threads fill in-process (the picker test) lives as long as the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace shell_desktop_test {
#undef Status

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
using testkit::FakeNotificationService;
using testkit::kDbusDaemon;
using testkit::Server;
using testkit::Shown;
using testkit::write_bus_config;
namespace fs = std::filesystem;

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Names the first tool that isn't installed, or returns an empty string when all three are there.
// Both SetUpTestSuite and SetUp ask it, so a machine without the tools starts nothing and skips
// the tests instead of failing them.
std::string missing_tools() {
  for (const char* tool : {kXvfb, kDbusDaemon, testkit::kWebDriverPath})
    if (!fs::exists(tool)) return std::string(tool) + " is not installed";
  return "";
}

// ---------- the other end of an X drag: a file manager dragging files ----------

class FileDragSource {
 public:
  // Opens a connection of its own, so it acts as a separate X client beside the program. A failure
  // throws, which SetUpTestSuite turns into setup_error_.
  explicit FileDragSource(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
    root_ = DefaultRootWindow(dpy_);
    // Mapped, away from the window, so it can also take the input focus from it.
    win_ = XCreateSimpleWindow(dpy_, root_, 1540, 940, 40, 40, 0, 0, 0);
    // server_time() blocks until a PropertyNotify for this window arrives, so it would hang
    // without PropertyChangeMask.
    XSelectInput(dpy_, win_, PropertyChangeMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    // The server must have handled the map request before focus() is used on this window:
    // XSetInputFocus gives an error for a window that isn't viewable.
    XSync(dpy_, False);
    // Every name that the methods look up in atoms_ has to be in this list. operator[] on a
    // missing one would quietly add atom 0, and the message would carry no type.
    for (const char* name : {"XdndAware", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop",
                             "XdndFinished", "XdndSelection", "XdndActionCopy", "text/uri-list", "TARGETS"})
      atoms_[name] = XInternAtom(dpy_, name, False);
  }
  ~FileDragSource() {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  Display* display() const { return dpy_; }
  Window window() const { return win_; }

  // The topmost window that takes drops (the program's own), or 0.
  Window find_target(std::chrono::milliseconds timeout = 10s) {
    // The loop checks the clock only after a pass, so even a zero timeout looks once. The wait
    // covers the time the program needs to map its window.
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      Window r, parent, *kids = nullptr;
      unsigned n = 0;
      Window found = 0;
      // XQueryTree lists only the direct children of the root, from bottom to top. No window
      // manager is started on the test's display, so the program's window isn't reparented into a
      // frame.
      if (XQueryTree(dpy_, root_, &r, &parent, &kids, &n)) {
        // Counts down to meet the topmost window first. The test and decrement in one step suit an
        // unsigned index: n = 3 visits 2, 1, 0 and n = 0 visits nothing.
        for (unsigned i = n; i-- > 0 && !found;) {
          XWindowAttributes a;
          if (kids[i] == win_ || !XGetWindowAttributes(dpy_, kids[i], &a) || a.map_state != IsViewable) continue;
          Atom type;
          int format;
          unsigned long count, after;
          unsigned char* data = nullptr;
          // A window without XdndAware also yields Success, with a count of 0, so the count
          // decides. Length 1 asks for one 32-bit unit, which is enough to see that the property
          // exists.
          if (XGetWindowProperty(dpy_, kids[i], atoms_["XdndAware"], 0, 1, False, XA_ATOM, &type, &format, &count,
                                 &after, &data) == Success &&
              count == 1)
            found = kids[i];
          if (data) XFree(data);
        }
        if (kids) XFree(kids);
      }
      if (found) return found;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return 0;
  }

  // Filled in as the drag proceeds. When a wait times out, drag() returns what it has, so steps
  // not reached keep their false.
  struct Outcome {
    bool accepted = false;  // the last status accepted the drag
    bool finished = false;  // the target finished the drop
    int data_requests = 0;  // times the target asked for the file list
  };

  // Drags `uri_list` over `target` at (x, y) in its coordinates, moving once more, then drops it
  // there, or leaves again when `drop` is false.
  Outcome drag(Window target, int x, int y, const std::string& uri_list, bool drop) {
    // Kept in a member because the target asks for the list later, through a SelectionRequest that
    // answer() serves.
    uris_ = uri_list;
    Outcome out;
    // One server timestamp serves the whole drag: it dates the selection's ownership and goes out
    // with each position and the drop, so the target can ask for the selection as of that moment.
    Time t = server_time();
    // Ownership comes before XdndEnter, since the target may ask for the file list as soon as it
    // hears of the drag.
    XSetSelectionOwner(dpy_, atoms_["XdndSelection"], win_, t);
    int rx = 0, ry = 0;
    Window child;
    // XdndPosition carries root coordinates, while callers give them relative to the target.
    XTranslateCoordinates(dpy_, target, root_, x, y, &rx, &ry, &child);
    // The top byte of the second value is the protocol version, 5. Its lowest bit stays clear,
    // which says that there are at most three types and that they follow right here; the unused
    // places are 0.
    send(target, "XdndEnter", {static_cast<long>(win_), 5L << 24, static_cast<long>(atoms_["text/uri-list"]), 0, 0});
    for (int step = 0; step < 2; ++step) {
      // x goes in the upper 16 bits and y in the lower. The second step is one pixel further both
      // ways: from (400, 300) it packs (401 << 16) | 301.
      long xy = (static_cast<long>(rx + step) << 16) | (ry + step);
      send(target, "XdndPosition",
           {static_cast<long>(win_), 0, xy, static_cast<long>(t), static_cast<long>(atoms_["XdndActionCopy"])});
      XEvent st;
      // The protocol has the source wait for a status before it sends another position. Requests
      // for the file list that come in meanwhile are answered inside the wait.
      if (!wait_client_message("XdndStatus", st, out)) return out;
      // Bit 0 says whether the target would take the drop here. The second step overwrites the
      // first, so the answer for the final position counts.
      out.accepted = (st.xclient.data.l[1] & 1) != 0;
      // A file manager answers the first request for the file list before the pointer moves on.
      if (step == 0 && !wait_client_message(nullptr, st, out)) return out;
    }
    if (!drop) {
      send(target, "XdndLeave", {static_cast<long>(win_), 0, 0, 0, 0});
      // XdndLeave has no reply to wait for, so a round trip to the server makes sure it was sent
      // on.
      XSync(dpy_, False);
      return out;
    }
    send(target, "XdndDrop", {static_cast<long>(win_), 0, static_cast<long>(t), 0, 0});
    XEvent fin;
    // The target may fetch the file list again after the drop, and this wait serves that too
    // before XdndFinished comes.
    out.finished = wait_client_message("XdndFinished", fin, out);
    return out;
  }

  // The WM_HINTS urgency flag of a window.
  bool urgent(Window w) {
    // XGetWMHints returns null for a window without the property, which counts as not urgent.
    XWMHints* h = XGetWMHints(dpy_, w);
    bool u = h && (h->flags & XUrgencyHint);
    if (h) XFree(h);
    return u;
  }
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToNone, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  // Appending zero bytes leaves the property as it is, yet the server still reports a change
  // stamped with its current time. XWindowEvent picks out that event and leaves others queued.
  Time server_time() {
    XChangeProperty(dpy_, win_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    XWindowEvent(dpy_, win_, PropertyChangeMask, &e);
    return e.xproperty.time;
  }
  // Sends one client message of five 32-bit values. With NoEventMask the event goes to the client
  // that created the window. The flush matters because Xlib would otherwise keep the message in
  // its buffer.
  void send(Window target, const char* type, std::array<long, 5> l) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = dpy_;
    e.xclient.window = target;
    e.xclient.message_type = atoms_[type];
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = l[i];
    XSendEvent(dpy_, target, False, NoEventMask, &e);
    XFlush(dpy_);
  }
  // Answers the target's requests for the file list while waiting for its message `type`, or
  // (no type) for its first request.
  bool wait_client_message(const char* type, XEvent& got, Outcome& out) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // Polls the socket only when Xlib's queue is empty, as events it has already read would not
      // wake poll(). The 50 ms limit lets the loop look at its deadline again.
      if (!XPending(dpy_)) {
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&pfd, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == SelectionRequest) {
        answer(e.xselectionrequest);
        // Counted in both kinds of wait, so the total covers the whole drag.
        ++out.data_requests;
        if (!type) return true;
      } else if (e.type == ClientMessage && e.xclient.message_type == atoms_[type]) {
        got = e;
        return true;
      }
    }
    // Ten seconds passed without the awaited message. Other events taken off the queue in the
    // meantime are gone.
    return false;
  }
  // Serves one selection request: the data is written as a property on the requestor's window
  // first, then SelectionNotify tells it to read. The request's fields are copied back so the
  // requestor can match the reply to its question.
  void answer(const XSelectionRequestEvent& req) {
    XEvent n{};
    n.xselection.type = SelectionNotify;
    n.xselection.display = dpy_;
    n.xselection.requestor = req.requestor;
    n.xselection.selection = req.selection;
    n.xselection.target = req.target;
    n.xselection.time = req.time;
    n.xselection.property = req.property;
    if (req.target == atoms_["text/uri-list"]) {
      XChangeProperty(dpy_, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
    } else if (req.target == atoms_["TARGETS"]) {
      // Format 32 data is passed to Xlib as an array of longs, and Atom has that size, so the list
      // goes in as it is. The last argument counts elements, not bytes.
      Atom list[] = {atoms_["text/uri-list"], atoms_["TARGETS"]};
      XChangeProperty(dpy_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else {
      // A reply with property None is how a selection owner refuses a type it can't supply.
      // Without any reply the requestor would keep waiting.
      n.xselection.property = None;
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &n);
    XFlush(dpy_);
  }

  Display* dpy_ = nullptr;
  Window root_ = 0, win_ = 0;
  std::map<std::string, Atom> atoms_;
  std::string uris_;
};

// Page side: every "drag-drop" payload the page hears from now on, in order, in window.__drops.
constexpr const char* kListenToDrops = R"JS(
  const done = arguments[0];
  const I = window.__TAGLOOM_INTERNALS__;
  window.__drops = [];
  window.__stay = window.__stay || 'page-' + Math.random();
  if (window.__dropsHeard) return done({stay: window.__stay, href: location.href});
  const cb = I.transformCallback(m => window.__drops.push(m.payload));
  I.invoke('plugin:event|listen', {event: 'drag-drop', target: {kind: 'Any'}, handler: cb}).then(id => {
    window.__dropsHeard = true;
    done({stay: window.__stay, href: location.href});
  }, e => done({error: e}));
)JS";

// {op, ...} to the test builds' hook: the back end's side of the shell, called from a thread.
sorted_json back_end(AppWindow& w, const sorted_json& message) {
  // A rejected call comes back as {"thrown": ...} instead of leaving the script unanswered, so a
  // comparison with {"ok": null} fails and shows the reason.
  return w.js_async(R"JS(
    const [m, done] = arguments;
    // answered, like the bridge, with JSON text
    window.webkit.messageHandlers.tagloomTest.postMessage(m).then(v => done(JSON.parse(v)), e => done({thrown: String(e)}));
  )JS",
                    sorted_json::array({message}));
}

// One display, bus, notification service and window are shared by the tests of this suite, since
// starting them is slow. State therefore carries over: tests empty the page's drop record or count
// from a baseline instead of assuming a fresh start.
class ShellDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing is started here without the tools; SetUp then skips each test with the reason.
    if (!missing_tools().empty()) return;
    try {
      dir_ = std::make_unique<testkit::TempDir>();
      xvfb_ = std::make_unique<Server>(std::vector<std::string>{kXvfb, "-displayfd", "", "-screen", "0",
                                                                "1600x1000x24", "-nolisten", "tcp"},
                                       2);
      // With -displayfd Xvfb picks a free display number itself and writes it out, so a line of
      // "7" becomes ":7". This avoids clashes with displays already in use.
      display_ = ":" + xvfb_->line();
      bus_ = std::make_unique<Server>(std::vector<std::string>{kDbusDaemon, "--config-file=" + write_bus_config(dir_->path()),
                                                               "--nofork", "--print-address="},
                                      3);
      // Joins the bus before the window starts, so there is a receiver for whatever the window
      // sends.
      service_ = std::make_unique<FakeNotificationService>(bus_->line());
      AppWindow::Options o;
      // Points the program at the private display and bus. NO_AT_BRIDGE keeps GTK from starting
      // its accessibility bridge, which would look for services on the bus.
      o.env = {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_->line()}, {"NO_AT_BRIDGE", "1"}};
      window_ = std::make_unique<AppWindow>(o);
      source_ = std::make_unique<FileDragSource>(display_);
      target_ = source_->find_target();
      if (!target_) setup_error_ = "the window never took drops";
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // Clients go before the servers they are connected to: Xlib ends the process when its display
    // disappears under an open connection. Resetting a pointer that was never filled does nothing,
    // so a setup that stopped halfway is torn down the same way.
    source_.reset();
    window_.reset();
    service_.reset();
    bus_.reset();
    xvfb_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    // Unlike missing tools, a setup that broke is a failure, reported in each test with the
    // message kept from SetUpTestSuite.
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static inline std::unique_ptr<testkit::TempDir> dir_;
  static inline std::unique_ptr<Server> xvfb_, bus_;
  static inline std::string display_;
  static inline std::unique_ptr<FakeNotificationService> service_;
  static inline std::unique_ptr<AppWindow> window_;
  static inline std::unique_ptr<FileDragSource> source_;
  static inline Window target_ = 0;
  static inline std::string setup_error_;
};

TEST_F(ShellDesktop, DroppedFilesReachThePageAndTheViewStaysOnIt) {
  AppWindow& w = *window_;
  // Has to finish before the drag starts, or early payloads would be missed. It also returns the
  // page's random marker and address for the comparison at the end.
  auto page = w.js_async(kListenToDrops);
  ASSERT_TRUE(page.contains("stay")) << page.dump();

  auto out = source_->drag(target_, 400, 300,
                           "file:///home/u/%E5%9B%BE%E7%89%87/a%20b.jpg\r\nfile:///home/u/shots/\r\n"
                           "https://example.com/remote.png\r\n",
                           true);
  EXPECT_TRUE(out.accepted);
  EXPECT_TRUE(out.finished);
  ASSERT_TRUE(w.wait_until("return window.__drops.some(d => d.type === 'drop')")) << w.js("return window.__drops").dump();
  std::this_thread::sleep_for(300ms);  // a stray "leave" after the drop would arrive by now

  auto drops = w.js("return window.__drops");
  std::vector<std::string> types;
  for (auto& d : drops) types.push_back(d["type"].get<std::string>());
  // The whole list is compared, so a repeated "over" or a "leave" after the drop fails too.
  EXPECT_EQ(types, (std::vector<std::string>{"enter", "over", "drop"})) << drops.dump();
  // The paths are percent-decoded, keep their order and the folder's trailing slash, and leave out
  // the https entry, which names no local file.
  sorted_json paths = sorted_json::array({"/home/u/图片/a b.jpg", "/home/u/shots/"});
  EXPECT_EQ(drops.front()["paths"], paths);
  EXPECT_EQ(drops.back()["paths"], paths);
  // The drag began at (400, 300) and moved one pixel each way before the drop.
  EXPECT_EQ(drops.back()["position"], (sorted_json{{"x", 401}, {"y", 301}}));

  // Still the same document: the view neither opened the file nor reloaded.
  EXPECT_EQ(w.js("return window.__stay || null"), page["stay"]);
  EXPECT_EQ(w.js("return location.href"), page["href"]);
}

TEST_F(ShellDesktop, ADragThatLeavesAgainEndsWithLeaveAndNoDrop) {
  AppWindow& w = *window_;
  // If an earlier test already registered the listener on this page, the script only empties the
  // record; a second registration would double each payload.
  auto page = w.js_async(kListenToDrops);
  ASSERT_TRUE(page.contains("stay")) << page.dump();
  auto out = source_->drag(target_, 200, 150, "file:///tmp/one.png\r\n", false);
  EXPECT_TRUE(out.accepted);
  ASSERT_TRUE(w.wait_until("return window.__drops.some(d => d.type === 'leave')")) << w.js("return window.__drops").dump();
  auto drops = w.js("return window.__drops");
  std::vector<std::string> types;
  for (auto& d : drops) types.push_back(d["type"].get<std::string>());
  EXPECT_EQ(types, (std::vector<std::string>{"enter", "over", "leave"})) << drops.dump();
  EXPECT_EQ(drops.front()["paths"], sorted_json::array({"/tmp/one.png"}));
}

TEST_F(ShellDesktop, AttentionIsAskedForUntilTheWindowHasTheFocus) {
  AppWindow& w = *window_;
  // Hint changes arrive some time after their cause, so this polls for up to about 3 seconds (100
  // times 30 ms) for the wanted state.
  auto wait_urgent = [&](bool want) {
    for (int i = 0; i < 100; ++i) {
      if (source_->urgent(target_) == want) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  };
  source_->focus(source_->window());
  // The program hears of the focus change through an X event, so its own view of the focus lags
  // behind the server's. Asking for attention too early would find it still focused.
  for (int i = 0; i < 100 && w.invoke("plugin:window|is_focused") != sorted_json{{"ok", false}}; ++i)
    std::this_thread::sleep_for(30ms);
  ASSERT_EQ(w.invoke("plugin:window|is_focused"), (sorted_json{{"ok", false}}));
  EXPECT_FALSE(source_->urgent(target_));
  // The reply only says that the request was taken; the flag itself is read from the X server
  // below.
  EXPECT_EQ(back_end(w, {{"op", "attention"}}), (sorted_json{{"ok", nullptr}}));
  EXPECT_TRUE(wait_urgent(true));

  source_->focus(target_);
  EXPECT_TRUE(wait_urgent(false)) << "the hint stayed after the window got the focus";

  // Asked again while the user is in the window: nothing to draw attention to.
  EXPECT_EQ(back_end(w, {{"op", "attention"}}), (sorted_json{{"ok", nullptr}}));
  // No event marks a hint that isn't set, so the test gives a wrong one time to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(source_->urgent(target_));
}

TEST_F(ShellDesktop, NotificationsFromTheBackEndAndThePageReachTheDesktop) {
  AppWindow& w = *window_;
  // The service outlives single tests, so counts are taken relative to what it has already
  // received.
  size_t before = service_->wait_for(0, 0ms).size();
  EXPECT_EQ(back_end(w, {{"op", "notify"}, {"title", "Tagloom 训练完成"}, {"body", "yolo · 100 轮"}}),
            (sorted_json{{"ok", nullptr}}));
  auto shown = service_->wait_for(before + 1);
  ASSERT_EQ(shown.size(), before + 1);
  EXPECT_EQ(shown.back().summary, "Tagloom 训练完成");
  EXPECT_EQ(shown.back().body, "yolo · 100 轮");
  EXPECT_EQ(shown.back().app_name, "Tagloom");
  EXPECT_EQ(shown.back().desktop_entry, "com.dovecrest.tagloom");

  // The page answers only from the show or error event, so the result also proves that the event
  // fired. Permission is read before asking and must already be granted.
  auto page = w.js_async(R"JS(
    const done = arguments[0];
    const before = Notification.permission;
    Notification.requestPermission().then(asked => {
      const n = new Notification('导出完成', {body: '3 张图片'});
      n.onshow = () => done({before, asked, title: n.title, body: n.body});
      n.onerror = () => done({error: 'error event'});
    });
  )JS");
  EXPECT_EQ(page, (sorted_json{{"before", "granted"}, {"asked", "granted"}, {"title", "导出完成"}, {"body", "3 张图片"}}));
  shown = service_->wait_for(before + 2);
  // An exact count also catches a notification delivered twice.
  ASSERT_EQ(shown.size(), before + 2);
  EXPECT_EQ(shown.back().summary, "导出完成");
  EXPECT_EQ(shown.back().body, "3 张图片");

  // A title is required, and leaving it out gives an error to the caller.
  EXPECT_EQ(w.invoke("plugin:notification|notify", {{"options", {{"body", "no title"}}}}),
            (sorted_json{{"error", "invalid notification: no title"}}));
  EXPECT_EQ(w.invoke("plugin:notification|is_permission_granted"), (sorted_json{{"ok", true}}));
}

TEST_F(ShellDesktop, WithoutAReachableSessionBusNotificationsAreDeniedQuietly) {
  // An empty runtime directory, so that the usual fallback socket, $XDG_RUNTIME_DIR/bus, doesn't
  // exist either. Setting only the bus address could let the program find the user's real bus.
  testkit::TempDir runtime;
  AppWindow::Options o;
  o.env = {{"DISPLAY", display_},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-bus").string()},
           {"XDG_RUNTIME_DIR", runtime.path().string()},
           {"NO_AT_BRIDGE", "1"}};
  AppWindow w(o);
  auto page = w.js_async(R"JS(
    const done = arguments[0];
    const before = Notification.permission;
    Notification.requestPermission(p => window.__cb = p).then(asked => {
      const n = new Notification('不会出现');
      n.onshow = () => done({shown: true});
      n.onerror = () => done({before, asked, callback: window.__cb});
    });
  )JS");
  // Both ways of asking, the callback and the promise, report the denial, and the notification
  // ends in its error event instead of being shown.
  EXPECT_EQ(page, (sorted_json{{"before", "denied"}, {"asked", "denied"}, {"callback", "denied"}}));
  EXPECT_EQ(w.invoke("plugin:notification|is_permission_granted"), (sorted_json{{"ok", false}}));
  // The back end's notifications are dropped and the window carries on.
  EXPECT_EQ(back_end(w, {{"op", "notify"}, {"title", "Tagloom 训练完成"}, {"body", ""}}), (sorted_json{{"ok", nullptr}}));
  // Any call that still gets its answer shows that the window survived the dropped notification.
  EXPECT_EQ(w.invoke("plugin:app|name"), (sorted_json{{"ok", "Tagloom"}}));
}

// A folder picker never opens on "Recent", where a typed path leads nowhere: it opens in the
// folder its caller named, else in the one last chosen, else at home.
TEST(ShellDesktopPickers, FolderPickersOpenInARealFolder) {
  // This test runs GTK in the test process itself, outside the fixture, so it needs a display from
  // the environment. gtk_init_check reports a failure where gtk_init would end the process.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testkit::TempDir tmp;
  fs::create_directories(tmp / "chosen");
  fs::create_directories(tmp / "named");
  // Builds a picker from the options without showing it and returns the folder it settles on, or
  // "(none)" after 3 seconds without one.
  auto start = [](const json& options) {
    GtkFileChooserNative* d = shell::make_chooser(nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, false);
    // The chooser takes its folder once GTK has looked it up, a few turns of the loop later; on
    // "Recent" it has none at all.
    char* folder = nullptr;
    for (auto until = std::chrono::steady_clock::now() + 3s; !folder && std::chrono::steady_clock::now() < until;) {
      // Handles all events that are ready without blocking, so the deadline is still checked when
      // nothing happens.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
      if (!folder) std::this_thread::sleep_for(10ms);
    }
    std::string out = folder ? folder : "(none)";
    // The returned path belongs to the caller, and g_free accepts null when no folder was found.
    g_free(folder);
    g_object_unref(d);
    return out;
  };
  const std::string home = g_get_home_dir();
  // Has to come before the pick below: the last chosen folder is remembered within the process and
  // would take the place of home.
  EXPECT_EQ(start({{"directory", true}, {"title", "t"}}), home);
  EXPECT_EQ(start({{"directory", true}, {"defaultPath", (tmp / "named").string()}}), (tmp / "named").string());
  // new.txt doesn't exist but its parent does, so the picker opens in the parent. In the next case
  // the parent "gone" is missing too, and home is used.
  EXPECT_EQ(start({{"directory", true}, {"defaultPath", (tmp / "named/new.txt").string()}}), (tmp / "named").string());
  EXPECT_EQ(start({{"directory", true}, {"defaultPath", (tmp / "gone/x").string()}}), home);
  EXPECT_EQ(shell::folder_picker_start(json::object()), home);

  // A folder chosen in one picker is where the next one opens, while it exists.
  ::setenv("TAGLOOM_DIALOG_ANSWERS", (tmp / "answers").c_str(), 1);
  // One line of JSON stands in for the user's choice, so open_dialog can finish without anyone at
  // the screen.
  std::ofstream(tmp / "answers") << dump_json(json((tmp / "chosen").string())) << "\n";
  json picked;
  shell::open_dialog(nullptr, {{"directory", true}}, [&](json v) { picked = std::move(v); });
  ::unsetenv("TAGLOOM_DIALOG_ANSWERS");
  // picked is read straight after the call, so this relies on the callback having run before
  // open_dialog returned.
  EXPECT_EQ(picked, (tmp / "chosen").string());
  EXPECT_EQ(start({{"directory", true}}), (tmp / "chosen").string());
  // A folder named by the caller wins over the remembered one.
  EXPECT_EQ(start({{"directory", true}, {"defaultPath", (tmp / "named").string()}}), (tmp / "named").string());
  fs::remove(tmp / "chosen");
  // The remembered folder is checked again for each picker, so once it is removed the choice falls
  // back to home.
  EXPECT_EQ(start({{"directory", true}}), home);
}

}  // namespace

}  // namespace shell_desktop_test
#endif
