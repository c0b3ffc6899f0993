/*
 * Covers the path from saved settings to a running tool: which Python and uv are picked, what
 * command line and environment the worker gets, how a tool's output becomes log lines and an error
 * text, and how missing packages are installed. Most tests build a FakeRuntime, store settings
 * through save() and then call the function under test, often in a fresh runtime for each table
 * row. Instead of trusting the built command alone, several tests run it and read back what the
 * started program recorded. Interface language and environment variables belong to the whole
 * process, so guard objects set them back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/command_runner.hpp"
#include "runtime/locate.hpp"
#include "runtime/worker.hpp"
#include "training/assist_packages.hpp"

namespace runtime_test {

using namespace tagloom;
namespace fs = std::filesystem;

namespace {
// Starts from default settings, so each call replaces what an earlier one stored instead of adding
// to it. ASSERT_TRUE needs a void function and leaves just this helper, not the calling test.
void save(runtime::Runtime& rt, const std::function<void(lib::Settings&)>& change) {
  lib::Settings s;
  change(s);
  ASSERT_TRUE(lib::store_settings(rt, s));
}

// Collects log lines from both reader threads.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this Log, so the Log must outlive the command that
  // writes to it. The tests read lines without the lock, after the call has returned.
  runtime::LogFn fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
};

// Runs real Python code, which gives exact control over output bytes, exit codes and signals.
ProcessBuilder py(const std::string& code) { return ProcessBuilder(testkit::kSystemPython, {"-c", code}); }

// The language is process-wide and the expected messages are mostly Chinese, so a test that
// switches it must return to "zh" even when an ASSERT leaves early.
struct LangGuard {
  ~LangGuard() { i18n::set_language("zh"); }
};
}  // namespace

TEST(RuntimeLocate, InterpreterChoice) {
  struct Case {
    std::string name;
    std::optional<std::string> python;
    bool managed_exists;
    std::optional<std::string> expect;  // "@managed" stands for the managed interpreter
  };
  // Blank text falls back to the managed interpreter, but text with any other character is taken
  // literally: no trimming and no check that the file exists. A mistyped path therefore shows up
  // as itself instead of silently selecting another Python.
  std::vector<Case> cases = {
      {"unset, nothing installed", std::nullopt, false, std::nullopt},
      {"unset, installed", std::nullopt, true, "@managed"},
      {"three spaces count as unset", "   ", true, "@managed"},
      {"empty text counts as unset", "", false, std::nullopt},
      {"a missing configured path is still used", "/nowhere/python3", true, "/nowhere/python3"},
      {"configured path kept untrimmed", " /opt/py ", false, " /opt/py "},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    save(f.rt, [&](lib::Settings& s) { s.python = c.python; });
    if (c.managed_exists) f.install_python();
    auto got = runtime::find_python(f.rt);
    std::optional<std::string> expect = c.expect;
    // The managed path is known once the FakeRuntime exists, so the table carries a marker. An
    // empty optional never equals the marker and stays empty.
    if (expect == "@managed") expect = f.managed_python().string();
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, expect) << c.name;
  }
}

// Without a setting the root is local_dir. A root made of a tab and a space counts as unset, while
// " /srv/tl " keeps both spaces, which puts one in the middle of " /srv/tl /env/bin/python".
TEST(RuntimeLocate, EnvironmentRootAndManagedInterpreter) {
  testkit::FakeRuntime f;
  EXPECT_EQ(runtime::resolve_env_root(f.rt), f.rt.local_dir);
  EXPECT_EQ(runtime::resolve_env_python(f.rt), f.rt.local_dir / "env/bin/python");
  save(f.rt, [](lib::Settings& s) { s.env_root = " /srv/tl "; });
  EXPECT_EQ(runtime::resolve_env_root(f.rt).string(), " /srv/tl ");
  EXPECT_EQ(runtime::resolve_env_python(f.rt).string(), " /srv/tl /env/bin/python");
  save(f.rt, [](lib::Settings& s) { s.env_root = "\t "; });
  EXPECT_EQ(runtime::resolve_env_root(f.rt), f.rt.local_dir);
}

TEST(RuntimeLocate, UvCandidatesInOrder) {
  // Listed in the expected search order, from the user's own choice down to ~/.cargo/bin.
  enum Place { Setting, EnvBin, PathDir, LocalBin, CargoBin };
  struct Case {
    std::string name;
    std::vector<Place> present;
    std::optional<Place> expect;
    bool setting_missing = false;
    bool folder_named_uv_on_path = false;
  };
  std::vector<Case> cases = {
      {"none anywhere", {}, std::nullopt},
      {"setting first", {Setting, EnvBin, PathDir, LocalBin, CargoBin}, Setting},
      {"missing setting is passed over", {EnvBin, PathDir}, EnvBin, true},
      {"environment bin before PATH", {EnvBin, PathDir, LocalBin}, EnvBin},
      {"PATH before the user folders", {PathDir, LocalBin, CargoBin}, PathDir},
      {"~/.local/bin before ~/.cargo/bin", {LocalBin, CargoBin}, LocalBin},
      {"~/.cargo/bin last", {CargoBin}, CargoBin},
      {"a folder named uv on PATH does not match", {CargoBin}, CargoBin, false, true},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    fs::path home = f.dir() / "home";
    // Every place lies inside the temporary folder, so a uv installed for the real user can't
    // decide a case.
    std::map<Place, fs::path> where = {{Setting, f.dir() / "chosen/uv"},
                                       {EnvBin, f.rt.local_dir / "bin/uv"},
                                       {PathDir, f.tools() / "uv"},
                                       {LocalBin, home / ".local/bin/uv"},
                                       {CargoBin, home / ".cargo/bin/uv"}};
    for (auto p : c.present) testkit::write_text(where[p], "#!/bin/sh\n", 0755);
    // A folder usually carries execute permission too, so a lookup that tested permission alone
    // would stop here. The expected answer is the later CargoBin file.
    if (c.folder_named_uv_on_path) fs::create_directories(f.tools() / "uv");
    // The setting is also saved when its file is absent. In "missing setting is passed over" it
    // names chosen/uv, which was not written, and the search must go on to EnvBin.
    if (c.setting_missing || std::find(c.present.begin(), c.present.end(), Setting) != c.present.end())
      save(f.rt, [&](lib::Settings& s) { s.uv = where[Setting].string(); });
    auto got = runtime::find_uv(f.rt);
    std::optional<fs::path> expect;
    if (c.expect) expect = where[*c.expect];
    EXPECT_EQ(got, expect) << c.name;
  }
}

// "::/usr/bin:" splits into two empty entries, /usr/bin and a last empty entry. Shells read an
// empty entry as the current folder, which here holds an executable uv, so a lookup doing the same
// would return it. The expected result also needs /usr/bin to hold no uv.
TEST(RuntimeLocate, EmptyPathEntryIsNotTheCurrentFolder) {
  testkit::FakeRuntime f;
  testkit::write_text(f.dir() / "uv", "#!/bin/sh\n", 0755);
  auto old = fs::current_path();
  fs::current_path(f.dir());
  testkit::EnvVar path("PATH", "::/usr/bin:");
  auto got = runtime::find_uv(f.rt);
  // The current folder is process-wide, so it goes back before the check and later tests start
  // from the usual place.
  fs::current_path(old);
  EXPECT_EQ(got, std::nullopt);
}

// The error must come from building the command, before any process is started.
TEST(RuntimeWorker, NoInterpreterMeansNoCommand) {
  testkit::FakeRuntime f;
  auto b = runtime::build_worker_command(f.rt, {"check"});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Message);
  EXPECT_EQ(b.error().cause, "还没有训练环境，请先到「设置」里安装");
}

TEST(RuntimeWorker, CommandLineAndEnvironmentAsTheWorkerSeesThem) {
  struct Case {
    std::string name;
    std::string mirror;
    std::optional<std::string> env_root;
    std::optional<std::string> lang;
    std::optional<std::string> inherited_hf;
    std::optional<std::string> expect_hf;  // "@mirror" for the mirror address
  };
  // The mirror setting is compared exactly: "china" overrides HF_ENDPOINT even if one is
  // inherited, while "China" and "official" add nothing. An inherited endpoint then passes
  // through, and with none inherited the variable must be absent.
  std::vector<Case> cases = {
      {"defaults", "china", std::nullopt, std::nullopt, std::nullopt, "@mirror"},
      {"china replaces an inherited endpoint", "china", std::nullopt, "en", "https://x.example", "@mirror"},
      {"official leaves it unset", "official", "@dir/root", "zh-TW", std::nullopt, std::nullopt},
      {"capital China is not china", "China", std::nullopt, std::nullopt, "https://x.example", "https://x.example"},
  };
  LangGuard lang_guard;
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    std::optional<std::string> env_root = c.env_root;
    if (env_root == "@dir/root") env_root = (f.dir() / "root").string();
    // The interpreter is placed where the chosen root expects it, otherwise the command built
    // below could not be run.
    if (env_root) f.install_python(fs::path(*env_root) / "env/bin/python");
    else f.install_python();
    // The worker must see worker_dir alone, so this inherited value has to be replaced, not
    // extended.
    testkit::EnvVar inherited_path("PYTHONPATH", "/inherited/site");
    testkit::EnvVar hf("HF_ENDPOINT", c.inherited_hf);
    save(f.rt, [&](lib::Settings& s) {
      s.mirror = c.mirror;
      s.env_root = env_root;
    });
    i18n::set_language(c.lang.value_or("zh"));
    auto b = runtime::build_worker_command(f.rt, {"track", "/tmp/job file.json"});
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->program, env_root ? *env_root + "/env/bin/python" : f.managed_python().string());
    // The space in the job path must not split it: arguments stay separate items from here to the
    // started program.
    EXPECT_EQ(b->args, (std::vector<std::string>{"-m", "tloom_worker", "track", "/tmp/job file.json"}));
    auto cap = run_captured(*b);
    ASSERT_TRUE(cap) << c.name;
    // One record for one start. It holds what the child process received, so it also covers what
    // the process launcher adds or drops.
    auto recs = f.records();
    ASSERT_EQ(recs.size(), 1u) << c.name << cap->err;
    // On a mutable json object, [] inserts a null for a missing key. HF_ENDPOINT is therefore read
    // below with value() and contains(), which leave the object as it is and can tell absent from
    // present.
    auto& env = recs[0]["env"];
    fs::path root = env_root ? fs::path(*env_root) : f.rt.local_dir;
    EXPECT_EQ(recs[0]["argv"], json::parse(R"(["track", "/tmp/job file.json"])")) << c.name;
    EXPECT_EQ(env["PYTHONPATH"], f.rt.worker_dir.string()) << c.name;
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(env["TORCH_HOME"], (root / "torch").string()) << c.name;
    EXPECT_EQ(env["HF_HOME"], (root / "hf").string()) << c.name;
    EXPECT_EQ(env["HF_HUB_DISABLE_TELEMETRY"], "1");
    EXPECT_EQ(env["TAGLOOM_LANG"], c.lang.value_or("zh")) << c.name;
    std::optional<std::string> expect_hf = c.expect_hf == "@mirror" ? std::optional<std::string>(runtime::hf_mirror()) : c.expect_hf;
    // An empty expect_hf means the variable must not exist at all; an empty value would not do.
    if (expect_hf)
      EXPECT_EQ(env.value("HF_ENDPOINT", ""), *expect_hf) << c.name;
    else
      EXPECT_FALSE(env.contains("HF_ENDPOINT")) << c.name;
    EXPECT_EQ(env["HOME"], (f.dir() / "home").string()) << "the rest is inherited";
    EXPECT_EQ(recs[0]["cwd"], fs::current_path().string()) << "no folder of its own";
    // The worker leads its own process group, so a signal to that group reaches its children
    // without hitting this program.
    EXPECT_TRUE(recs[0]["pgid_is_own"].get<bool>());
  }
}

TEST(RuntimeCommand, FailureTextsAndTail) {
  struct Case {
    std::string name;
    std::string code;
    std::string error;  // empty: success
    std::vector<std::string> logged;
  };
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("line " + std::to_string(i));
  std::string last8 = "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20";
  // Cleaning works on whole lines. "  10%\r  50%\r  100%\r\n" keeps the text after the last
  // redraw, "  100%", with its leading spaces; "x  " loses its trailing ones. The two invalid
  // bytes FF and FE each become one U+FFFD, written EF BF BD in UTF-8.
  std::vector<Case> cases = {
      {"success logs every line", "print('a'); print('b')", "", {"a", "b"}},
      {"20 lines and exit 1 keep the last 8",
       "import sys\nfor i in range(1, 21): print('line %d' % i)\nsys.exit(1)",
       "命令失败（exit code: 1）：" + last8, twenty},
      {"nothing printed and exit 2", "import sys; sys.exit(2)", "命令失败（exit code: 2）：", {}},
      {"redrawn progress is logged once as its last state",
       "import sys; sys.stdout.write('  10%\\r  50%\\r  100%\\r\\n'); sys.exit(1)",
       "命令失败（exit code: 1）：  100%", {"  100%"}},
      {"blank and space-only lines are dropped", "print(''); print('   '); print('\\t'); print('x  ')", "", {"x"}},
      {"invalid UTF-8 is replaced", "import sys; sys.stdout.buffer.write(b'ok \\xff\\xfe end\\n')", "",
       {"ok \xEF\xBF\xBD\xEF\xBF\xBD end"}},
      {"a signal names itself", "import os, signal; print('bye', flush=True); os.kill(os.getpid(), signal.SIGKILL)",
       "命令失败（signal: 9 (SIGKILL)）：bye", {"bye"}},
      {"a last line without a line feed counts", "import sys; sys.stdout.write('tail'); sys.exit(3)",
       "命令失败（exit code: 3）：tail", {"tail"}},
  };
  for (auto& c : cases) {
    Log log;
    auto r = runtime::run_command(py(c.code), log.fn());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().cause);
    } else {
      // Must stop here on an unexpected success, since error() may be read just on a failed
      // result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ErrorKind::Message);
      EXPECT_EQ(r.error().cause, c.error) << c.name;
    }
    // Checked for failures as well: the log must hold each kept line whether or not the command
    // succeeded.
    EXPECT_EQ(log.lines, c.logged) << c.name;
  }
}

// Even numbers go to stdout and odd ones to stderr. With the final line that makes seven, within
// the tail of eight, so the error shows the complete order. An open stdin would leave read()
// waiting forever.
TEST(RuntimeCommand, BothOutputsShareOneTailAndTheToolGetsNoInput) {
  Log log;
  // Reading stdin must meet its end at once; the interleaving is fixed by flushing and pausing.
  auto r = runtime::run_command(
      py("import sys, time\n"
         "data = sys.stdin.read()\n"
         "for i in range(6):\n"
         "  (sys.stdout if i % 2 == 0 else sys.stderr).write('%s %d\\n' % ('out' if i % 2 == 0 else 'err', i))\n"
         "  sys.stdout.flush(); sys.stderr.flush(); time.sleep(0.05)\n"
         "print('stdin had %d bytes' % len(data))\n"
         "sys.exit(5)"),
      log.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "命令失败（exit code: 5）：out 0\nerr 1\nout 2\nerr 3\nout 4\nerr 5\nstdin had 0 bytes");
}

// A program that can't be started gives a different message from one that ran and failed. The name
// is quoted with its inner quote escaped, so a path with spaces or quotes stays readable.
TEST(RuntimeCommand, StartFailureQuotesTheProgram) {
  Log log;
  auto r = runtime::run_command(ProcessBuilder("/no/such dir/uv\"x"), log.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "无法启动 \"/no/such dir/uv\\\"x\"：No such file or directory (os error 2)");
  LangGuard g;
  i18n::set_language("en");
  // The command runs again because the error text is put together in the language set at that
  // moment.
  r = runtime::run_command(ProcessBuilder("/nope"), log.fn());
  EXPECT_EQ(r.error().cause, "Can't start \"/nope\": No such file or directory (os error 2)");
}

// Follows the order of decisions: interpreter, import test, search for uv, install. Each early
// stop must leave uv uncalled. "no interpreter" has a uv in place, which shows that the missing
// interpreter is reported first.
TEST(RuntimePackages, EnsurePackage) {
  enum UvAt { NoUv, EnvBin, OnPath };
  struct Case {
    std::string name;
    bool interpreter;
    bool importable;
    UvAt uv;
    std::string mirror;
    int uv_exit;
    std::string error;
    std::vector<std::string> logged;
    std::optional<std::vector<std::string>> uv_args;  // "@python" for the interpreter path
  };
  std::string mirror = runtime::pypi_mirror_index();
  // A failed install still logs the notice and uv's output, and the error repeats just the output
  // line, because the notice is not part of the command's tail.
  std::vector<Case> cases = {
      {"no interpreter", false, false, EnvBin, "china", 0, "还没有训练环境，请先到「设置」里安装", {}, std::nullopt},
      {"already importable: nothing else happens", true, true, EnvBin, "china", 0, "", {}, std::nullopt},
      {"missing without uv", true, false, NoUv, "china", 0, "缺少 scipy，并且没有找到 uv，无法自动安装", {}, std::nullopt},
      {"china installs from the mirror", true, false, EnvBin, "china", 0, "",
       {"首次使用，正在安装 scipy…", "Resolved 1 package"},
       std::vector<std::string>{"pip", "install", "--python", "@python", "scipy", "--index-url", mirror}},
      {"official ends with the package", true, false, OnPath, "official", 0, "",
       {"首次使用，正在安装 scipy…", "Resolved 1 package"},
       std::vector<std::string>{"pip", "install", "--python", "@python", "scipy"}},
      {"uv failing is a command failure", true, false, EnvBin, "official", 3, "命令失败（exit code: 3）：Resolved 1 package",
       {"首次使用，正在安装 scipy…", "Resolved 1 package"},
       std::vector<std::string>{"pip", "install", "--python", "@python", "scipy"}},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    if (c.interpreter) f.install_python();
    if (c.importable) f.add_stub("scipy");
    save(f.rt, [&](lib::Settings& s) { s.mirror = c.mirror; });
    json conf = {{"site", f.site().string()}, {"exit", c.uv_exit}, {"lines", {"Resolved 1 package"}}};
    fs::path uv;
    // EnvBin puts uv in the runtime's own bin folder; OnPath uses install_tool's default folder.
    // With NoUv the path stays empty, and the call list below is empty without a lookup.
    if (c.uv == EnvBin) uv = f.install_tool("uv", conf, f.rt.local_dir / "bin");
    if (c.uv == OnPath) uv = f.install_tool("uv", conf);
    Log log;
    auto r = runtime::ensure_python_package(f.rt, "scipy", "scipy", log.fn());
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().cause);
    else
      EXPECT_EQ(r ? "" : r.error().cause, c.error) << c.name;
    EXPECT_EQ(log.lines, c.logged) << c.name;
    std::vector<json> calls = uv.empty() ? std::vector<json>{} : testkit::FakeRuntime::calls(uv);
    if (!c.uv_args) {
      EXPECT_TRUE(calls.empty()) << c.name;
      continue;
    }
    // Exactly one call: the package is neither installed twice nor retried after uv fails.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    std::vector<std::string> expect = *c.uv_args;
    for (auto& a : expect)
      if (a == "@python") a = f.managed_python().string();
    EXPECT_EQ(calls[0].get<std::vector<std::string>>(), expect) << c.name;
  }
}

// A leaked variable makes the module raise ImportError, so the package would look missing and uv
// would be called. Success together with an empty call list shows that the import test ran without
// the worker's variables.
TEST(RuntimePackages, ImportTestRunsWithoutTheWorkerEnvironment) {
  testkit::FakeRuntime f;
  f.install_python();
  // A module that exists only if the worker's variables leaked into the import test.
  testkit::write_text(f.site() / "probe_env/__init__.py",
                      "import os\nif 'TAGLOOM_LANG' in os.environ or 'HF_HOME' in os.environ: raise ImportError('leak')\n");
  // Removed from this process first, since an inherited value would reach the import test and look
  // like a leak.
  testkit::EnvVar lang("TAGLOOM_LANG", std::nullopt);
  auto uv = f.install_tool("uv", {{"site", f.site().string()}}, f.rt.local_dir / "bin");
  Log log;
  EXPECT_TRUE(runtime::ensure_python_package(f.rt, "probe_env", "probe-env", log.fn()));
  EXPECT_TRUE(testkit::FakeRuntime::calls(uv).empty());
}

TEST(RuntimePackages, AssistPackagesInstallOnceAndStopAtTheFirstFailure) {
  {
    // Without an interpreter the first package already fails, and its message is passed on
    // unchanged.
    testkit::FakeRuntime f;
    Log log;
    auto r = training::check_assist_packages(f.rt, log.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "还没有训练环境，请先到「设置」里安装");
  }
  {
    testkit::FakeRuntime f;
    f.install_python();
    auto uv = f.install_tool("uv", {{"site", f.site().string()}}, f.rt.local_dir / "bin");
    Log log;
    ASSERT_TRUE(training::check_assist_packages(f.rt, log.fn()));
    auto calls = testkit::FakeRuntime::calls(uv);
    ASSERT_EQ(calls.size(), 2u);
    // Index 4 is the package name, after pip, install, --python and the interpreter path.
    EXPECT_EQ(calls[0][4], "transformers");
    EXPECT_EQ(calls[1][4], "scipy");
    // The second call for the same interpreter is a path comparison: even a broken environment passes.
    fs::remove_all(f.site() / "scipy");
    ASSERT_TRUE(training::check_assist_packages(f.rt, log.fn()));
    // Still 2, although scipy was just deleted: the remembered interpreter path is enough to skip
    // the import tests.
    EXPECT_EQ(testkit::FakeRuntime::calls(uv).size(), 2u);
    // Another interpreter is checked again.
    auto other = f.install_python(f.dir() / "other/python");
    // The changed path ends the shortcut. The new interpreter shares the site folder, where
    // transformers is still present and scipy is gone, so one install brings the count from 2 to
    // 3.
    save(f.rt, [&](lib::Settings& s) { s.python = other.string(); });
    ASSERT_TRUE(training::check_assist_packages(f.rt, log.fn()));
    EXPECT_EQ(testkit::FakeRuntime::calls(uv).size(), 3u) << "only scipy was missing";
  }
  {
    testkit::FakeRuntime f;
    f.install_python();
    auto uv = f.install_tool("uv", {{"exit", 1}}, f.rt.local_dir / "bin");
    Log log;
    auto r = training::check_assist_packages(f.rt, log.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "命令失败（exit code: 1）：");
    auto calls = testkit::FakeRuntime::calls(uv);
    ASSERT_EQ(calls.size(), 1u) << "scipy is not tried after transformers failed";
    // A failed check is not remembered.
    f.install_tool("uv", {{"site", f.site().string()}}, f.rt.local_dir / "bin");
    ASSERT_TRUE(training::check_assist_packages(f.rt, log.fn()));
    // The one failed call plus transformers and scipy from the second check make 3. Had the
    // failure been remembered as done, the count would have stayed at 1.
    EXPECT_EQ(testkit::FakeRuntime::calls(uv).size(), 3u);
  }
}

}  // namespace runtime_test
