/*
 * Drives the environment commands of the desktop backend through a separate harness process, with
 * a fake Python, GPU tool and uv in place of the installed ones. HarnessEnv lays out a private
 * home folder; a test fills it with fakes, calls start() and sends commands. The fake worker
 * records its runs, and counting those records shows whether a status came from the cache or from
 * a new check. Saved settings are compared as exact file text and as the status reports them back.
 */
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "support/fs_util.hpp"

namespace runtime_harness_test {

using namespace tagloom;
namespace fs = std::filesystem;

namespace {
// The harness with HOME inside the fake runtime's folder, the fake tools on PATH.
struct HarnessEnv {
  // Stays the first member: members are initialised in declaration order, and home, config and
  // local are derived from its folder.
  testkit::FakeRuntime f;
  fs::path home = f.dir() / "home";
  fs::path config = home / ".config/com.dovecrest.tagloom";
  fs::path local = home / ".local/share/com.dovecrest.tagloom";
  // A separate step rather than a constructor, so that fakes can be put in place before the
  // process runs. The fake tools folder comes first on PATH and wins over a system program of the
  // same name.
  testkit::Harness start() {
    return testkit::Harness(home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}});
  }
};
}  // namespace

TEST(RuntimeHarness, EnvStatusReportsTheFakeEnvironmentReadyWithItsCard) {
  HarnessEnv s;
  s.f.install_python(s.local / "env/bin/python");
  s.f.add_stub("torch");
  // The two outputs are joined into one gpu object below: the query line gives the name, 16376 as
  // vramMb and the driver 550.54, and the banner gives the CUDA version 12.4.
  s.f.install_tool("nvidia-smi", {{"query", "NVIDIA RTX A4000, 16376, 550.54\n"}, {"banner", "| CUDA Version: 12.4 |\n"}});
  s.f.install_tool("uv", json::object(), s.local / "bin");
  // The check's info reports this name as its device, together with cuda true.
  testkit::EnvVar cuda("TLOOM_FAKE_CUDA_DEVICE", "NVIDIA RTX A4000");
  auto h = s.start();
  auto st = h.ok("env_status", {{"refresh", false}});
  EXPECT_EQ(st["python"], (s.local / "env/bin/python").string());
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["ready"], true) << st.dump(1);
  EXPECT_EQ(st["info"]["torch"], "2.5.1+fake");
  EXPECT_EQ(st["info"]["cuda"], true);
  EXPECT_EQ(st["info"]["device"], "NVIDIA RTX A4000");
  EXPECT_EQ(st["gpu"], json::parse(R"({"name":"NVIDIA RTX A4000","vramMb":16376,"driver":"550.54","cuda":"12.4"})"));
  // The banner's 12.4 is below the 12.6 and 12.8 that cu126 and cu128 are built for, and cu118 is
  // the variant offered.
  EXPECT_EQ(st["variant"], "cu118");
  EXPECT_EQ(st["uv"], (s.local / "bin/uv").string());
  EXPECT_EQ(st["installing"], false);
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["envDir"], (s.local / "env").string());
  EXPECT_EQ(st["settings"]["mirror"], "china");
  auto recs = s.f.records();
  // One status command means one worker run, started with the single argument "check".
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["argv"], json::array({"check"}));
  EXPECT_EQ(recs[0]["env"]["TAGLOOM_LANG"], "zh");
  // The window's language reaches the next worker.
  h.ok("set_language", {{"lang", "en"}});
  // refresh has to be true here: with false the cached check would answer, and no second worker
  // would start to show the new language.
  h.ok("env_status", {{"refresh", true}});
  recs = s.f.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["env"]["TAGLOOM_LANG"], "en");
  EXPECT_NE(h.error("env_status", json::object()).find("missing required key refresh"), std::string::npos);
}

TEST(RuntimeHarness, SaveSettingsRoundTripsAndForgetsTheCheck) {
  HarnessEnv s;
  s.f.install_python(s.local / "env/bin/python");
  s.f.add_stub("torch");
  auto h = s.start();
  h.ok("env_status", {{"refresh", false}});
  h.ok("env_status", {{"refresh", false}});
  EXPECT_EQ(s.f.records().size(), 1u) << "the second status used the cached check";

  struct Case {
    std::string name;
    json settings;
    std::string file;
  };
  std::vector<Case> cases = {
      {"only a mirror: everything else null", json{{"mirror", "official"}},
       "{\n  \"python\": null,\n  \"uv\": null,\n  \"mirror\": \"official\",\n  \"envRoot\": null,\n"
       "  \"ffmpeg\": null,\n  \"aiUrl\": null,\n  \"aiKey\": null\n}"},
      {"empty: the default mirror", json::object(),
       "{\n  \"python\": null,\n  \"uv\": null,\n  \"mirror\": \"china\",\n  \"envRoot\": null,\n"
       "  \"ffmpeg\": null,\n  \"aiUrl\": null,\n  \"aiKey\": null\n}"},
      {"values as given, unknown keys dropped",
       json{{"python", ""}, {"mirror", "elsewhere"}, {"aiKey", "k"}, {"aiUrl", " https://a "}, {"colour", "red"}},
       "{\n  \"python\": \"\",\n  \"uv\": null,\n  \"mirror\": \"elsewhere\",\n  \"envRoot\": null,\n"
       "  \"ffmpeg\": null,\n  \"aiUrl\": \" https://a \",\n  \"aiKey\": \"k\"\n}"},
  };
  // Counts the check made before the table. The cases then expect 2, 3 and 4 runs, because saving
  // drops the cached result and the next status has to check again even with refresh false.
  size_t runs = 1;
  for (auto& c : cases) {
    EXPECT_EQ(h.ok("save_settings", {{"settings", c.settings}}), nullptr) << c.name;
    // Compares the exact bytes, so key order, two-space indent, explicit nulls and the lack of a
    // final newline are part of the expected format.
    EXPECT_EQ(read_file(s.config / "settings.json").value(), c.file) << c.name;
    auto st = h.ok("env_status", {{"refresh", false}});
    EXPECT_EQ(st["settings"], json::parse(c.file)) << c.name;
    EXPECT_EQ(st["managed"], true) << c.name << ": an empty python setting means the managed one";
    EXPECT_EQ(s.f.records().size(), ++runs) << c.name << ": saving forgets the cached check";
  }
}

TEST(RuntimeHarness, SaveSettingsRefusesBadArguments) {
  HarnessEnv s;
  auto h = s.start();
  std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing required key settings"},
      {json{{"settings", 5}}, "expected struct Settings"},
      {json{{"settings", {{"mirror", nullptr}}}}, "mirror"},
      {json{{"settings", {{"python", 3}}}}, "python"},
  };
  for (auto& [args, part] : cases) {
    auto e = h.error("save_settings", args);
    // Only a part of the message is matched, enough to tell which key was at fault.
    EXPECT_NE(e.find(part), std::string::npos) << args.dump() << " -> " << e;
    // No earlier case has saved anything, so the file's absence shows that the arguments were
    // refused before writing.
    EXPECT_FALSE(fs::exists(s.config / "settings.json")) << args.dump();
  }
  // Sent as raw text because a json object holds a key once; building the arguments in the usual
  // way would lose the duplicate before it reached the harness.
  auto r = h.call_raw(R"({"cmd":"save_settings","args":{"settings":{"mirror":"a","mirror":"b"}}})");
  EXPECT_TRUE(r.contains("error")) << "a key given twice";
  EXPECT_FALSE(fs::exists(s.config / "settings.json"));
}

}  // namespace runtime_harness_test
