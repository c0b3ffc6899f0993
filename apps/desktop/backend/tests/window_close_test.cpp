// Closing the real window: what the editor holds reaches the project first, a save that fails
// makes the window ask before it goes, and the page's "auto" language is the system's.
#include <gtest/gtest.h>
#include "build_paths.hpp"
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "proc_state.hpp"
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "images/project_db.hpp"
#include "support/db.hpp"
#include "window_editor.hpp"

#if defined(TAGLOOM_HAS_SHELL)
// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#endif

namespace window_close_test {

using namespace tagloom;
using namespace std::chrono_literals;
using namespace testkit::editor_window;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!testkit::process_ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks the window of `pid` to close as the window manager's close button does: a WM_DELETE_WINDOW
// message to each of its top-level windows that takes one. False when there was none.
bool close_by_window_manager(pid_t pid) {
#if defined(TAGLOOM_HAS_SHELL)
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  int sent = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      bool ours = XGetWindowProperty(dpy, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                     &data) == Success &&
                  count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      Atom* list = nullptr;
      int listed = 0;
      bool takes = false;
      if (ours && XGetWMProtocols(dpy, kids[i], &list, &listed)) {
        for (int k = 0; k < listed; ++k) takes = takes || list[k] == delete_window;
        XFree(list);
      }
      XWindowAttributes a;
      if (!takes || !XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = kids[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(delete_window);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, kids[i], False, NoEventMask, &ev);
      ++sent;
    }
    if (kids) XFree(kids);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent > 0;
#else
  (void)pid;
  return false;
#endif
}

size_t message_requests(const AppWindow& w) {
  std::ifstream in(w.dialog_log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("有修改还没有保存") != std::string::npos;
  return n;
}

struct EditorProject {
  fs::path folder;
  int64_t image_id = 0;
  int64_t label_id = 0;
};

EditorProject editor_on_a_picture(AppWindow& w, const testkit::TempDir& pictures) {
  testkit::write_file(pictures.path() / "street.jpg", testkit::jpeg_bytes(testkit::quadrants(kW, kH, 3), kW, kH));
  EditorProject p;
  fs::create_directories(w.home() / "projects");
  p.folder = ok(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "cars"}, {"task", "detect"}})["path"]
                 .get<std::string>();
  ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  p.label_id = ok(w, "add_label", {{"name", "car"}, {"color", "#e5534b"}})["id"].get<int64_t>();
  p.image_id = ok(w, "list_image_ids", {{"status", nullptr}})[0].get<int64_t>();
  open_editor(w);
  EXPECT_TRUE(w.wait_until("return document.querySelector('.image-name')?.textContent === 'street.jpg'"));
  w.press("r");
  EXPECT_TRUE(w.wait_for(".annot-tools button.on[data-tool=\"rect\"]", 3s));
  return p;
}

}  // namespace

// A box drawn just before the window is told to close, by a signal or by the window manager, is
// saved before it goes: the close waits for a save that the test holds back with a write lock on
// the project's database, so the edit is provably unsaved when the close begins.
TEST(WindowClose, TheLastEditIsSavedBeforeTheWindowCloses) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "WM_DELETE_WINDOW");
    testkit::TempDir pictures;
    AppWindow w;
    auto p = editor_on_a_picture(w, pictures);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t pid = w.program_pid();
    ASSERT_GT(pid, 0);
    auto db = support::Db::open(p.folder / images::kDatabaseFile, support::Db::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(db.exec_batch("BEGIN IMMEDIATE"));
    drag(w, to_screen(w, 100, 80), to_screen(w, 500, 400));
    ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 5s));
    EXPECT_NE(w.js("return document.querySelector('.save-state')?.textContent"), "已保存");
    ASSERT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM annotations").value(), 0);

    if (by_signal)
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    else
      ASSERT_TRUE(close_by_window_manager(pid));
    // The save runs, held back, and the window stays for it.
    ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '保存中…'", 3s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(testkit::process_ended(pid));
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM annotations").value(), 0);
    ASSERT_TRUE(db.exec_batch("ROLLBACK"));
    ASSERT_TRUE(ends_within(pid, 20s));
    EXPECT_EQ(message_requests(w), 0u);

    testkit::Harness h(w.home());
    h.ok("open_project", {{"path", p.folder.string()}});
    auto saved = h.ok("load_annotations", {{"imageId", p.image_id}})["annotations"];
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved[0]["labelId"], p.label_id);
    EXPECT_EQ(h.close(), 0);
  }
}

// When the save fails the user is asked; "no" keeps the window and its edit, "yes" closes it.
TEST(WindowClose, AFailedSaveAsksWhetherToCloseAnyway) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  AppWindow w;
  auto p = editor_on_a_picture(w, pictures);
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = w.program_pid();
  ASSERT_GT(pid, 0);
  // The class goes behind the page's back before the box is drawn, so every save of it fails.
  // Deleting it after the drag would race the 400 ms save timer on a loaded machine.
  ASSERT_TRUE(ok(w, "delete_label", {{"id", p.label_id}}).is_number());
  for (int i = 0; i < 3 && w.js("return document.querySelectorAll('.objects-section .obj').length") != 1; ++i) {
    drag(w, to_screen(w, 100, 80), to_screen(w, 500, 400));
    w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 2s);
  }
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '保存失败'", 10s));

  w.add_dialog_answer(false);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (message_requests(w) < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(message_requests(w), 1u);
  EXPECT_FALSE(testkit::process_ended(pid));
  EXPECT_EQ(w.js("return document.querySelectorAll('.objects-section .obj').length"), 1);

  w.add_dialog_answer(true);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(ends_within(pid, 20s));
  EXPECT_EQ(message_requests(w), 2u);
}

// Closing while a training runs asks whether to stop it: "cancel" keeps the window and the run,
// "stop and close" ends both; with nothing running the window goes at once, asking nothing.
TEST(WindowClose, WorkStillRunningIsStoppedOnlyWhenTheUserSaysSo) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::FakeRuntime f;
  f.add_stub("torch");
  // Epochs of a quarter second each: the run goes on for minutes unless it is ended.
  f.scenario({{"train", {{{"job_opts", {{"iters", 5}, {"delay", 0.05}}}}, {{"default", true}}}}});
  const fs::path python = f.install_python();
  testkit::TempDir pictures;
  for (int i = 0; i < 3; ++i)
    testkit::write_file(pictures.path() / ("pic" + std::to_string(i) + ".jpg"),
                        testkit::jpeg_bytes(testkit::quadrants(96 + 16 * i, 64, 3), 96 + 16 * i, 64));
  auto run_status = [](const fs::path& home, const fs::path& folder) {
    testkit::Harness h(home);
    h.ok("open_project", {{"path", folder.string()}});
    auto runs = h.ok("list_runs");
    EXPECT_EQ(h.close(), 0);
    return runs.size() == 1 ? runs[0]["status"].get<std::string>() : std::string("(no run)");
  };

  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop and close" : "cancel, then close with nothing running");
    AppWindow w;
    w.set_ui_language("zh");
    ok(w, "save_settings", {{"settings", {{"python", python.string()}}}});
    fs::path folder =
        ok(w, "create_project", {{"parent", w.home().string()}, {"name", "train"}, {"task", "detect"}})["path"]
            .get<std::string>();
    ok(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
    int64_t helmet = ok(w, "add_label", {{"name", "helmet"}, {"color", "#ff0000"}})["id"];
    for (auto& id : ok(w, "list_image_ids", {{"status", nullptr}}))
      ok(w, "save_annotations",
         {{"imageId", id}, {"annotations", {{{"type", "bbox"}, {"labelId", helmet}, {"data", {4, 4, 20, 20}}}}}});
    const int64_t run =
        ok(w, "start_training", {{"config", {{"model", "yolox_s"}, {"epochs", 500}, {"imgSize", 128}, {"batch", 2}}}});
    const pid_t pid = w.program_pid();
    ASSERT_GT(pid, 0);

    w.add_dialog_answer(stop);
    ASSERT_TRUE(close_by_window_manager(pid));
    auto asked = [&] {
      std::ifstream in(w.dialog_log());
      std::vector<sorted_json> out;
      for (std::string line; std::getline(in, line);)
        if (line.find("\"message\"") != std::string::npos) out.push_back(sorted_json::parse(line));
      return out;
    };
    for (auto until = std::chrono::steady_clock::now() + 20s; asked().empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0]["request"]["message"], "还在进行：训练。停止并关闭吗？");
    EXPECT_EQ(asked()[0]["request"]["okLabel"], "停止并关闭");
    if (stop) {
      ASSERT_TRUE(ends_within(pid, 30s));
      EXPECT_EQ(run_status(w.home(), folder), "interrupted");
      continue;
    }
    // Cancelled: the window and the run stay.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(testkit::process_ended(pid));
    EXPECT_EQ(ok(w, "running_run"), run);
    ok(w, "stop_training", {{"id", run}});
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !ok(w, "running_run").is_null() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ok(w, "running_run").is_null());
    // Nothing runs now: the window goes at once, with no second question.
    ASSERT_TRUE(close_by_window_manager(pid));
    ASSERT_TRUE(ends_within(pid, 20s));
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_EQ(run_status(w.home(), folder), "stopped");
  }
}

// With the system in Traditional Chinese and no language chosen, the page is in Traditional Chinese.
TEST(WindowClose, AutoLanguageFollowsTheSystemLocale) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  AppWindow::Options o;
  o.env = {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_TW.UTF-8"}};
  AppWindow w(o);
  EXPECT_EQ(w.js("return navigator.language.toLowerCase()"), "zh-tw");
  EXPECT_EQ(w.js("return document.documentElement.lang"), "zh-TW");
}

}  // namespace window_close_test
