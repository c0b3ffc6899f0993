// Where the window's page comes from and what the desktop sees of the window: in the development
// build the page of the development server on 127.0.0.1:1420, with the bridge; in every build the
// program's own icon.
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

#if defined(TAGLOOM_HAS_SHELL)
// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#endif

namespace window_frontend_test {

using namespace tagloom;
using namespace std::chrono_literals;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

struct IconPicture {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // rows top to bottom
  uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};

// The pictures of _NET_WM_ICON on the mapped top-level window of `pid`, as the window manager reads them.
std::vector<IconPicture> window_icon(pid_t pid) {
  std::vector<IconPicture> out;
#if defined(TAGLOOM_HAS_SHELL)
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom wm_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && out.empty(); ++i) {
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
      data = nullptr;
      if (XGetWindowProperty(dpy, kids[i], wm_icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
          data && format == 32) {
        // Xlib hands 32-bit items over as longs: width, height, then width × height pixels, per picture.
        auto* v = reinterpret_cast<unsigned long*>(data);
        for (unsigned long k = 0; k + 2 <= count;) {
          IconPicture p;
          p.width = static_cast<int>(v[k]);
          p.height = static_cast<int>(v[k + 1]);
          k += 2;
          size_t pixels = static_cast<size_t>(p.width) * p.height;
          if (k + pixels > count) break;
          for (size_t j = 0; j < pixels; ++j) p.argb.push_back(static_cast<uint32_t>(v[k + j]));
          k += pixels;
          out.push_back(std::move(p));
        }
      }
      if (data) XFree(data);
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(dpy);
#else
  (void)pid;
#endif
  return out;
}

bool near_colour(uint32_t got, uint32_t want) {
  for (int shift : {24, 16, 8, 0}) {
    int a = static_cast<int>(got >> shift & 0xff), b = static_cast<int>(want >> shift & 0xff);
    if (std::abs(a - b) > 2) return false;
  }
  return true;
}

std::vector<std::string> logged_paths(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line).value("path", ""));
  return out;
}

}  // namespace

// The window manager gets the program's own picture (apps/desktop/packaging/tagloom.svg: a dark
// rounded square, a blue diamond, a white one inside) at every size it may pick from.
TEST(WindowIcon, TheWindowCarriesTheProgramsOwnIconAtEverySize) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  AppWindow w;
  const pid_t pid = w.program_pid();
  ASSERT_GT(pid, 0);
  std::vector<IconPicture> icon;
  for (auto until = std::chrono::steady_clock::now() + 10s; icon.empty() && std::chrono::steady_clock::now() < until;) {
    icon = window_icon(pid);
    if (icon.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(icon.empty()) << "the window has no _NET_WM_ICON";
  std::set<int> sizes;
  for (auto& p : icon) {
    SCOPED_TRACE(p.width);
    ASSERT_EQ(p.width, p.height);
    sizes.insert(p.width);
    const int s = p.width;
    // Points of the 256-unit drawing, as pixels of this size.
    auto px = [s](int units) { return units * s / 256; };
    EXPECT_TRUE(near_colour(p.at(px(128), px(128)), 0xffffffff)) << std::hex << p.at(px(128), px(128));
    EXPECT_TRUE(near_colour(p.at(px(128), px(64)), 0xff3d8bfd)) << std::hex << p.at(px(128), px(64));
    EXPECT_TRUE(near_colour(p.at(px(24), px(128)), 0xff1b1e23)) << std::hex << p.at(px(24), px(128));
    EXPECT_LT(p.at(0, 0) >> 24, 0x40u) << "the rounded corner is not see-through";
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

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
