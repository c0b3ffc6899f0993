// The program as the Debian package installs it, run by Package.DebianPackageRunsFromItsFiles
// (cmake/check_package.cmake) from the unpacked package: its own worker folder passes the
// environment check with Debian's Python, which has torch. Not discovered as a test of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_window.hpp"
#include "fake_runtime.hpp"
#include "support/fs_util.hpp"
#include "window_steps.hpp"

namespace packaged_program_test {

using namespace tagloom;
using testkit::AppWindow;
namespace fs = std::filesystem;

TEST(PackagedProgram, EnvironmentCheckPassesWithTheInstalledWorker) {
  const char* program = std::getenv("TAGLOOM_PACKAGED_PROGRAM");
  ASSERT_TRUE(program && *program) << "run by the package check, which names the unpacked program";
  if (auto why = AppWindow::unavailable(); !why.empty())
    GTEST_SKIP() << "the window cannot run here: " << why;
  testkit::TempDir dir;
  // Debian's interpreter, behind a script that notes where the program told it to find the worker:
  // the source tree's worker would pass the check just as well.
  const fs::path python = dir / "python3";
  const fs::path seen = dir / "pythonpath.txt";
  testkit::write_text(python,
                      "#!/bin/sh\nprintf '%s\\n' \"$PYTHONPATH\" >> '" + seen.string() + "'\nexec " +
                          testkit::kSystemPython + " \"$@\"\n",
                      0755);
  AppWindow::Options o;
  o.program = program;
  AppWindow w(o);
  testkit::ok(w, "save_settings", {{"settings", {{"python", python.string()}}}});
  auto st = testkit::ok(w, "env_status", {{"refresh", true}});
  EXPECT_EQ(st["ready"], true) << st.dump(1);
  EXPECT_EQ(st["error"], nullptr) << st.dump(1);
  ASSERT_TRUE(st["info"].is_object()) << st.dump(1);
  EXPECT_TRUE(st["info"].contains("torch")) << st.dump(1);
  EXPECT_TRUE(st["info"].contains("torchvision")) << st.dump(1);
  EXPECT_EQ(read_file(seen).value_or(""), (fs::canonical(program).parent_path() / "worker").string() + "\n");
}

}  // namespace packaged_program_test
