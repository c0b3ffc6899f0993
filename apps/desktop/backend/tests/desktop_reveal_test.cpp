// Showing a path in the file manager: the bus first, then xdg-open; when neither takes it, the
// user is told so with the place, instead of nothing happening.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "lib/desktop.hpp"
#include "support/fs_util.hpp"

namespace desktop_reveal_test {

using namespace tagloom;
using testkit::EnvVar;
using testkit::TempDir;
using testkit::write_text;
namespace fs = std::filesystem;

namespace {
// A PATH of nothing but the two programs reveal_path asks: the system's own (in /bin on a merged
// /usr) must not answer for a case that has none.
struct Tools {
  TempDir dir;
  EnvVar path{"PATH", (dir.path() / "bin").string()};
  void program(const std::string& name, const std::string& body) {
    write_text(dir / ("bin/" + name), "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string log() const { return read_file(dir / "log").value_or(""); }
};
}  // namespace

TEST(DesktopReveal, SaysWhereTheFolderIsWhenNoFileManagerTakesIt) {
  TempDir place;
  fs::create_directories(place / "out");
  write_text(place / "out/model.onnx", "x");
  const std::string folder = (place / "out").string();
  struct Case {
    const char* what;
    std::string bus, opener;  // bodies of dbus-send and xdg-open; empty: not installed
    bool shown;
  };
  std::vector<Case> cases = {
      {"the bus's file manager", "echo bus \"$@\" >> \"$LOG\"", "", true},
      {"xdg-open hands it over", "exit 1", "echo open \"$@\" >> \"$LOG\"", true},
      {"xdg-open finds nothing for a folder", "exit 1", "echo open \"$@\" >> \"$LOG\"; exit 3", false},
      {"neither is installed", "", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tools t;
    EnvVar log("LOG", (t.dir / "log").string());
    if (!c.bus.empty()) t.program("dbus-send", c.bus);
    if (!c.opener.empty()) t.program("xdg-open", c.opener);
    for (auto target : {place / "out/model.onnx", place / "out"}) {
      auto r = lib::reveal_path(target);
      if (c.shown) {
        EXPECT_TRUE(r) << r.error().cause;
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cause, "没有文件管理器能打开它，位置在：" + (target == place / "out" ? folder : target.string()));
      }
    }
    // The folder goes to xdg-open, never the file, which it would open.
    if (!c.opener.empty()) {
      EXPECT_EQ(t.log(), "open " + folder + "\nopen " + folder + "\n");
    }
  }
}

// A file manager that xdg-open runs itself keeps it waiting: that counts as shown, and it stays.
TEST(DesktopReveal, AnOpenerThatStaysCountsAsShown) {
  TempDir place;
  Tools t;
  t.program("dbus-send", "exit 1");
  t.program("xdg-open", "echo $$ > '" + (t.dir / "pid").string() + "'; exec /bin/sleep 30");
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(lib::reveal_path(place.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  auto pid = std::stoi(read_file(t.dir / "pid").value_or("0"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(DesktopReveal, TheTextIsTranslated) {
  struct Guard {
    ~Guard() { i18n::set_language("zh"); }
  } guard;
  TempDir place;
  Tools t;
  i18n::set_language("en");
  auto r = lib::reveal_path(place.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "No file manager could open it. It is at: " + place.path().string());
}

}  // namespace desktop_reveal_test
