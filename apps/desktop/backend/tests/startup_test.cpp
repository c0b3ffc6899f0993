/*
 * Drives startup, the settings file and the command dispatcher in-process, on a HeadlessApp. The
 * startup tests share one order: register_states fills a StateRegistry, then setup_app or on_exit
 * works on it. Folder choices are steered through temporary directories and environment variables,
 * which belong to the whole process. The settings tests store, update and reload a real file, and
 * the dispatcher test sends one command good and bad arguments, comparing each reply with what the
 * decoder alone says.
 */
#include <gtest/gtest.h>
#include "build_paths.hpp"

#include <fstream>
#include <future>
#include <sys/stat.h>

#include "support/fs_util.hpp"

#include "commands/dispatcher.hpp"
#include "harness_client.hpp"
#include "lib/settings.hpp"
#include "app/startup.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace startup_test {

using namespace tagloom;
namespace fs = std::filesystem;

TEST(Startup, EachStateTypeIsRegisteredOnce) {
  state::StateRegistry states;
  app::register_states(states);
  EXPECT_NE(states.try_get<state::AppState>(), nullptr);
  try {
    app::register_states(states);
    FAIL() << "a second registration must be refused";
  } catch (const state::DuplicateState& e) {
    // The whole text is pinned, with the type spelled under tloom_lib although this code reaches
    // it as state::AppState. It also fixes AppState as the type the second call trips over.
    EXPECT_STREQ(e.what(), "state for type 'tloom_lib::state::AppState' is already being managed");
  }
}

TEST(Startup, WorkerFolderPrefersTheInstalledPackage) {
  testkit::TempDir res;
  // A program in a build tree (none beside it) takes the repository's worker package.
  auto fallback = fs::path(TAGLOOM_SOURCE_DIR) / "worker";
  EXPECT_TRUE(fs::exists(fallback / "tloom_worker/__main__.py"));
  EXPECT_EQ(app::resolve_worker_dir(res.path()), fallback) << "no worker folder";
  fs::create_directories(res / "worker");
  EXPECT_EQ(app::resolve_worker_dir(res.path()), fallback) << "worker folder without the package";
  std::ofstream(res / "worker/tloom_worker") << "";
  EXPECT_EQ(app::resolve_worker_dir(res.path()), res / "worker") << "a file of that name counts";
  // A failed lookup of the resource folder ends in the fallback too, even though res now holds a
  // worker package.
  EXPECT_EQ(app::resolve_worker_dir(fail(AppError::framework("no"))), fallback);
}

TEST(Startup, SetupResolvesXdgFoldersWithoutCreatingThem) {
  testkit::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  // With XDG_CONFIG_HOME unset the config folder must come from HOME plus .config, while
  // XDG_DATA_HOME overrides the data folder, so one run covers both the default and the override.
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  state::StateRegistry states;
  lib::HeadlessApp app;
  app::register_states(states);
  ASSERT_TRUE(app::setup_app(states, app));
  auto& rt = states.get<runtime::Runtime>();
  EXPECT_EQ(rt.roaming_dir, home / ".config/com.dovecrest.tagloom");
  EXPECT_EQ(rt.local_dir, home / "data/com.dovecrest.tagloom");
  EXPECT_FALSE(fs::exists(rt.roaming_dir));
  // A second setup keeps the registered Runtime.
  rt.installing = true;
  ASSERT_TRUE(app::setup_app(states, app));
  EXPECT_TRUE(states.get<runtime::Runtime>().installing);
  unsetenv("XDG_DATA_HOME");
}

TEST(Startup, ExitWithNothingRunningEmitsNothing) {
  std::vector<std::string> events;
  lib::HeadlessApp app([&](std::string_view n, const json&) { events.emplace_back(n); });
  state::StateRegistry states;
  app::register_states(states);
  // setup_app has not run here, so on_exit must cope with a registry that holds only what
  // register_states put in it.
  app::on_exit(states, app);
  EXPECT_TRUE(events.empty());
}

TEST(Settings, FileFormAndDefaults) {
  testkit::TempDir dir;
  runtime::Runtime rt;
  rt.roaming_dir = dir / "roaming";
  // The roaming folder does not exist yet: loading gives defaults instead of an error, and the
  // store below has to create the folder.
  EXPECT_EQ(lib::load_settings(rt.roaming_dir), lib::Settings{});
  rt.cached_check = runtime::CachedCheck{"python", json::object()};
  ASSERT_TRUE(lib::store_settings(rt, lib::Settings{}));
  EXPECT_FALSE(rt.cached_check) << "a successful write clears the cached check";
  // Compared byte for byte: two-space indent, fixed member order, unset members written as null,
  // no newline at the end.
  EXPECT_EQ(read_file(rt.roaming_dir / "settings.json").value(),
            "{\n  \"python\": null,\n  \"uv\": null,\n  \"mirror\": \"china\",\n  \"envRoot\": null,\n"
            "  \"ffmpeg\": null,\n  \"aiUrl\": null,\n  \"aiKey\": null\n}");
  struct stat st;
  ::stat((rt.roaming_dir / "settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the platform key";

  lib::Settings s;
  s.python = "C:\\Py\\python.exe";
  s.mirror = "official";
  s.ai_key = "k\"ey";
  s.env_root = "/环境";
  ASSERT_TRUE(lib::store_settings(rt, s));
  EXPECT_EQ(lib::load_settings(rt.roaming_dir), s);
}

TEST(Settings, InvalidFilesGiveDefaultsAndALaterSaveReplacesThem) {
  testkit::TempDir dir;
  runtime::Runtime rt;
  rt.roaming_dir = dir.path();
  struct Case {
    std::string text;
    bool valid;
  };
  // Each refused text still carries a uv value, so a reader that kept the good members of a bad
  // file would be caught. Unknown members and trailing white space are accepted. Order matters:
  // the last text stays on disk and supplies the mirror checked after the loop.
  std::vector<Case> cases = {
      {R"({"mirror": null, "uv": "u"})", false},
      {R"({"python": 3, "uv": "u"})", false},
      {"\xEF\xBB\xBF{\"uv\": \"u\"}", false},
      {R"({"uv": "u"} x)", false},
      {R"({"uv": "u", "uv": "v"})", false},
      {"{\"uv\": \"\xFF\"}", false},
      {"{\"uv\": \"u\", \"newer\": [1]}\n  \n", true},
      {R"({"uv": "u", "mirror": "official"})", true},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(dir / "settings.json", c.text));
    auto s = lib::load_settings(dir.path());
    EXPECT_EQ(s.uv.has_value(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(s, lib::Settings{}) << c.text;
    }
  }
  ASSERT_TRUE(lib::update_settings(rt, [](lib::Settings& s) { s.ai_key = "abc"; }));
  auto s = lib::load_settings(dir.path());
  EXPECT_EQ(s.ai_key, "abc");
  EXPECT_EQ(s.mirror, "official") << "members already in the file survive an update";
}

TEST(Dispatcher, ArgumentErrorsStopTheBodyAndNamesAreExact) {
  int ran = 0;
  commands::CommandTable t;
  struct A {
    int64_t image_id;
    std::optional<std::string> status;
  };
  t.add<A>(
      "load_annotations",
      [](const commands::ArgReader& a) { return A{a.req<int64_t>("imageId"), a.opt<std::string>("status")}; },
      [&](commands::Ctx&, A&) -> Result<json> {
        ++ran;
        return json(1);
      });
  state::StateRegistry states;
  lib::HeadlessApp app;
  commands::Dispatcher d(t, states, app);
  struct Case {
    std::optional<json> args;
    bool ok;
    std::string text;
  };
  std::vector<Case> cases = {
      {json{{"imageId", 1}, {"x", 2}}, true, ""},
      {json{{"imageId", 1}, {"status", nullptr}}, true, ""},
      {json::object(), false,
       "invalid args `imageId` for command `load_annotations`: command load_annotations missing required key imageId"},
      {json{{"imageId", "1"}}, false,
       "invalid args `imageId` for command `load_annotations`: invalid type: string \"1\", expected i64"},
      {json{{"imageId", nullptr}}, false, "invalid type: null, expected i64"},
      {json{{"imageId", 1.5}}, false, "invalid type: floating point `1.5`, expected i64"},
      {json{{"imageId", 1}, {"status", 3}}, false, "invalid args `status`"},
      {std::nullopt, false,
       "command load_annotations expected a value for key imageId but the IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    // The callback holds p by reference, so f.get() below must wait for the reply before this
    // round of the loop ends and p is destroyed.
    std::promise<std::pair<bool, json>> p;
    auto f = p.get_future();
    // invoke returns true for a known name even when the arguments are bad; the refusal then comes
    // as the reply, with ok false and the message as a string.
    ASSERT_TRUE(d.invoke({"load_annotations", c.args, [&](bool ok, json v) { p.set_value({ok, v}); }}));
    auto [ok, v] = f.get();
    EXPECT_EQ(ok, c.ok) << (c.args ? c.args->dump() : "bytes");
    if (!c.ok) {
      EXPECT_NE(v.get<std::string>().find(c.text), std::string::npos) << v.dump();
    }
    // The decode-only hook (the fuzz target's) refuses alike and runs no body.
    auto refused = t.find("load_annotations")->decode_only(c.args ? &*c.args : nullptr);
    // decode_only yields the refusal text or nothing, so no result means the arguments decoded. A
    // null pointer stands for the bytes payload.
    EXPECT_EQ(!refused, c.ok);
    if (refused) {
      EXPECT_EQ(*refused, v.get<std::string>());
    }
  }
  // The two accepted cases reach the body once each; the six refusals and the decode_only calls
  // add nothing.
  EXPECT_EQ(ran, 2);
  for (auto name : {"Load_annotations", "load_annotations ", "load_annotations1", "whoami", ""})
    EXPECT_FALSE(d.invoke({name, json::object(), [](bool, json) {}})) << name;
  d.shutdown();
}

}  // namespace startup_test
