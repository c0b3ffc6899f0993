// The program with the real model worker (worker/ at the repository root) and Debian's Python,
// which has torch. The scripted fake under testing/ plays no part here.
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <chrono>

#include "fake_runtime.hpp"
#include "free_port.hpp"
#include "harness_client.hpp"
#include "support/fs_util.hpp"

namespace real_worker_test {

using namespace tagloom;
using testkit::Harness;
namespace fs = std::filesystem;

namespace {

// A harness whose interpreter is Debian's python3, behind a script that notes the worker folder
// the program hands it.
struct RealEnv {
  testkit::TempDir dir;
  fs::path home = dir / "home";
  fs::path seen = dir / "pythonpath.txt";
  std::unique_ptr<Harness> harness;

  RealEnv() {
    const fs::path python = dir / "python3";
    testkit::write_text(python,
                        "#!/bin/sh\nprintf '%s\\n' \"$PYTHONPATH\" >> '" + seen.string() + "'\nexec " +
                            testkit::kSystemPython + " \"$@\"\n",
                        0755);
    // Pretrained weights are asked for through a proxy nobody listens on, so the run goes on from
    // scratch at once; two threads, as the machine is shared with other suites.
    std::string nowhere = "http://127.0.0.1:" + std::to_string(testkit::free_port());
    harness = std::make_unique<Harness>(home, std::map<std::string, std::string>{{"http_proxy", nowhere},
                                                                                 {"https_proxy", nowhere},
                                                                                 {"HTTP_PROXY", nowhere},
                                                                                 {"HTTPS_PROXY", nowhere},
                                                                                 {"no_proxy", ""},
                                                                                 {"NO_PROXY", ""},
                                                                                 {"OMP_NUM_THREADS", "2"}});
    h().ok("save_settings", {{"settings", {{"python", python.string()}}}});
  }
  Harness& h() { return *harness; }
  // Every worker folder the program gave an interpreter, one per worker run.
  std::vector<std::string> worker_dirs() const {
    std::vector<std::string> out;
    std::string text = read_file(seen).value_or("");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
};

const std::string kRepositoryWorker = std::string(TAGLOOM_SOURCE_DIR) + "/worker";

}  // namespace

TEST(RealWorker, EnvironmentCheckPassesWithDebiansTorch) {
  RealEnv e;
  auto st = e.h().ok("env_status", {{"refresh", true}});
  EXPECT_EQ(st["ready"], true) << st.dump(1);
  EXPECT_EQ(st["error"], nullptr) << st.dump(1);
  const json& info = st["info"];
  ASSERT_TRUE(info.is_object()) << st.dump(1);
  EXPECT_EQ(info["type"], "env");
  EXPECT_FALSE(info.contains("error")) << info.dump();
  for (const char* key : {"python", "torch", "torchvision"}) {
    ASSERT_TRUE(info.contains(key) && info[key].is_string()) << key << ": " << info.dump();
    EXPECT_FALSE(info[key].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(info["torch"].get<std::string>().find("fake"), std::string::npos) << info.dump();
  EXPECT_EQ(info["cuda"], false) << "Debian's torch is built for the processor only";
  EXPECT_EQ(info["mps"], false);
  // A program in a build tree takes the repository's worker folder.
  EXPECT_EQ(e.worker_dirs(), std::vector<std::string>{kRepositoryWorker});
}

}  // namespace real_worker_test
