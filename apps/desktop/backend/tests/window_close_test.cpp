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
#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "window_editor.hpp"

using namespace tagloom;
using namespace std::chrono_literals;
using namespace testkit::editor_window;
using testkit::AppWindow;
namespace fs = std::filesystem;

namespace {

// The window's own process: the one running the program whose environment names this window's
// answers file (the page's processes share the environment but run another program).
pid_t window_pid(const AppWindow& w) {
  const std::string mark = "TAGLOOM_DIALOG_ANSWERS=" + w.answers_file().string();
  const fs::path app = fs::canonical(TAGLOOM_APP_PATH);
  for (auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != app) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');)
      if (var == mark) return pid;
  }
  return -1;
}

// Gone, or a zombie waiting for the driver to reap it.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
  p.folder = ok_of(w, "create_project", {{"parent", (w.home() / "projects").string()}, {"name", "cars"}, {"task", "detect"}})["path"]
                 .get<std::string>();
  ok_of(w, "import_images", {{"paths", {pictures.path().string()}}, {"copy", true}});
  p.label_id = ok_of(w, "add_label", {{"name", "car"}, {"color", "#e5534b"}})["id"].get<int64_t>();
  p.image_id = ok_of(w, "list_image_ids", {{"status", nullptr}})[0].get<int64_t>();
  open_editor(w);
  EXPECT_TRUE(w.wait_until("return document.querySelector('.image-name')?.textContent === 'street.jpg'"));
  w.press("r");
  EXPECT_TRUE(w.wait_for(".annot-tools button.on[data-tool=\"rect\"]", 3s));
  return p;
}

}  // namespace

// A box drawn just before the window is told to close is saved before it goes.
TEST(WindowClose, TheLastEditIsSavedBeforeTheWindowCloses) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  AppWindow w;
  auto p = editor_on_a_picture(w, pictures);
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = window_pid(w);
  ASSERT_GT(pid, 0);
  drag(w, to_screen(w, 100, 80), to_screen(w, 500, 400));
  // The box is on the page and not yet saved: the editor waits 400 ms after an edit.
  ASSERT_TRUE(w.wait_until("return document.querySelectorAll('.objects-section .obj').length === 1", 5s));
  const bool unsaved = w.js("return document.querySelector('.save-state')?.textContent") == "未保存";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  if (!unsaved) GTEST_LOG_(INFO) << "the editor had saved before the window was told to close";
  ASSERT_TRUE(ends_within(pid, 20s));
  EXPECT_EQ(message_requests(w), 0u);

  testkit::Harness h(w.home());
  h.ok("open_project", {{"path", p.folder.string()}});
  auto saved = h.ok("load_annotations", {{"imageId", p.image_id}})["annotations"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["labelId"], p.label_id);
  EXPECT_EQ(h.close(), 0);
}

// When the save fails the user is asked; "no" keeps the window and its edit, "yes" closes it.
TEST(WindowClose, AFailedSaveAsksWhetherToCloseAnyway) {
  if (auto why = AppWindow::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir pictures;
  AppWindow w;
  auto p = editor_on_a_picture(w, pictures);
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = window_pid(w);
  ASSERT_GT(pid, 0);
  // The class goes while the box is still unsaved, so every save of it fails.
  drag(w, to_screen(w, 100, 80), to_screen(w, 500, 400));
  ASSERT_TRUE(ok_of(w, "delete_label", {{"id", p.label_id}}).is_number());
  ASSERT_TRUE(w.wait_until("return document.querySelector('.save-state')?.textContent === '保存失败'", 10s));

  w.add_dialog_answer(false);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (message_requests(w) < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(message_requests(w), 1u);
  EXPECT_FALSE(ended(pid));
  EXPECT_EQ(w.js("return document.querySelectorAll('.objects-section .obj').length"), 1);

  w.add_dialog_answer(true);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(ends_within(pid, 20s));
  EXPECT_EQ(message_requests(w), 2u);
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
