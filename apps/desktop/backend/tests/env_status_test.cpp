/*
 * Checks how the training environment is judged: which CUDA wheel variant a driver version leads
 * to, how nvidia-smi's output is read, and when an interpreter counts as ready. The parsers are
 * called with plain strings; the other tests go through a FakeRuntime, where a test installs an
 * interpreter or tool, may script the "check" job with a scenario, and then calls
 * collect_env_status or check_python_env. The runtime's records show how often the worker was
 * really started, which is how the caching tests tell a cached answer from a new one. Settings and
 * the cached check live in that runtime, so the steps inside a test build on each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fake_runtime.hpp"
#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/env_status.hpp"

namespace env_status_test {

using namespace tagloom;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// The driver version here differs from the 550.1 in the probe's query lines on purpose of the
// comparison: the expected driver there is 550.1, so it comes from the query, and just the CUDA
// version 12.6 comes from this text.
const char* kBanner =
    "+-----------------------------------------------------------------------------+\n"
    "| NVIDIA-SMI 560.35.03    Driver Version: 560.35.03    CUDA Version: 12.6     |\n"
    "|-------------------------------+----------------------+----------------------+\n";

// Sets neither an exit code nor a hang. A case that needs a failing or stuck query builds its own
// object with "query_exit" or "hang".
json gpu_conf(const std::string& query, const std::string& banner = kBanner) {
  return {{"query", query}, {"banner", banner}};
}

// Counts the records of all jobs together, so it equals the number of checks as long as a test
// starts nothing else through the fake interpreter.
size_t worker_runs(const testkit::FakeRuntime& f) { return f.records().size(); }
}  // namespace

TEST(EnvStatus, WheelVariantForCudaVersions) {
  // The result is the highest variant not above the version, compared number by number: 12.9 falls
  // to cu128, 12.7 to cu126, 12.5 to cu118, and below 11.8 it is cpu. 12.10 gives cu128 because 10
  // is above 8; read as a decimal it would fall to cu118. A minor part that is absent or
  // unreadable acts like 0, so "12" gives cu118 and "14.x" cu130, while an unreadable major part
  // gives cpu.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"13.0", "cu130"}, {"12.9", "cu128"}, {"12.8", "cu128"}, {"12.7", "cu126"}, {"12.6", "cu126"},
      {"12.5", "cu118"}, {"12.0", "cu118"}, {"11.8", "cu118"}, {"11.7", "cpu"},   {"10.2", "cpu"},
      {"", "cpu"},       {"12.10", "cu128"}, {"12", "cu118"},  {"12.8.1", "cu128"}, {"x.y", "cpu"},
      {"14.x", "cu130"}, {"12.-1", "cu118"}};
  for (auto& [cuda, variant] : cases) EXPECT_EQ(runtime::cuda_wheel_variant(cuda), variant) << cuda;
}

TEST(EnvStatus, ReadingTheQueryLine) {
  struct Case {
    std::string out;
    std::optional<runtime::GpuInfo> card;
  };
  // The first line alone is read, so of two cards A is kept. Fields are split at commas and
  // trimmed, and a fourth is ignored, but fewer than three means no card. Memory that is no
  // number, or too large to hold, becomes 0 and the card is still reported. The cuda field stays
  // empty here, since the query does not carry it.
  std::vector<Case> cases = {
      {"NVIDIA GeForce RTX 4090, 24564, 560.35.03\n", runtime::GpuInfo{"NVIDIA GeForce RTX 4090", 24564, "560.35.03", ""}},
      {"A, 100, 1.0\nB, 200, 2.0\n", runtime::GpuInfo{"A", 100, "1.0", ""}},
      {" A ,+8, d ,extra\r\n", runtime::GpuInfo{"A", 8, "d", ""}},
      {"A, [N/A], d", runtime::GpuInfo{"A", 0, "d", ""}},
      {"A, , d", runtime::GpuInfo{"A", 0, "d", ""}},
      {"A, +, d", runtime::GpuInfo{"A", 0, "d", ""}},
      {"A, 99999999999999999999999, d", runtime::GpuInfo{"A", 0, "d", ""}},
      {"A, 24564", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(runtime::parse_gpu_query(c.out), c.card) << c.out;
  EXPECT_EQ(runtime::parse_cuda_version(kBanner), "12.6");
  // The number may stand on the line after the label, but the first label decides: when a second
  // label follows it instead of a number, the result is empty although 12.4 comes later.
  EXPECT_EQ(runtime::parse_cuda_version("CUDA Version:\n  12.8 |"), "12.8");
  EXPECT_EQ(runtime::parse_cuda_version("CUDA Version: CUDA Version: 12.4"), "");
  EXPECT_EQ(runtime::parse_cuda_version("no version here"), "");
  EXPECT_EQ(runtime::serialize_gpu_info({"A", 8, "d", "12.6"}), R"({"name":"A","vramMb":8,"driver":"d","cuda":"12.6"})");
}

TEST(EnvStatus, GraphicsCardProbe) {
  struct Case {
    std::string name;
    std::optional<json> conf;  // none: no nvidia-smi at all
    json gpu;
    std::string variant;
  };
  // The card and the CUDA version can fail separately. A query that fails, hangs or gives two
  // fields leaves no card at all; a banner without a version keeps the card with an empty cuda.
  // The variant is cpu in both situations.
  std::vector<Case> cases = {
      {"no nvidia-smi", std::nullopt, nullptr, "cpu"},
      {"a card", gpu_conf("RTX, 8192, 550.1\n"),
       json::parse(R"({"name":"RTX","vramMb":8192,"driver":"550.1","cuda":"12.6"})"), "cu126"},
      {"query fails", json{{"query", "x, 1, 2"}, {"query_exit", 9}}, nullptr, "cpu"},
      {"two fields only", gpu_conf("RTX, 8192\n"), nullptr, "cpu"},
      {"banner without a version", gpu_conf("RTX, 8192, 550.1\n", "no banner"),
       json::parse(R"({"name":"RTX","vramMb":8192,"driver":"550.1","cuda":""})"), "cpu"},
      {"the query hangs", json{{"query", "x, 1, 2"}, {"hang", "query"}}, nullptr, "cpu"},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    fs::path smi;
    if (c.conf) smi = f.install_tool("nvidia-smi", *c.conf);
    auto start = std::chrono::steady_clock::now();
    // The 2 s limit for the card is what ends the hanging query. The 20 s bound below leaves room
    // for a slow machine and would still fail if the 60 s limit of the check were applied instead.
    auto st = runtime::collect_env_status(f.rt, false, {.check = 60s, .gpu = 2s});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
    EXPECT_EQ(st["gpu"], c.gpu) << c.name;
    EXPECT_EQ(st["variant"], c.variant) << c.name;
    if (c.name == "a card") {
      // The tool is run twice, in this order: first the query with its arguments, then without
      // arguments for the banner that holds the CUDA version.
      auto calls = testkit::FakeRuntime::calls(smi);
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0], json::parse(R"(["--query-gpu=name,memory.total,driver_version","--format=csv,noheader,nounits"])"));
      EXPECT_EQ(calls[1], json::array());
    }
  }
}

TEST(EnvStatus, CheckOutcomes) {
  struct Case {
    std::string name;
    bool torch;
    // None leaves the fake's default check, whose answer depends on whether the torch stub was
    // added.
    std::optional<json> check_steps;
    bool ready;
    // Set when no env message arrived. An env message that reports a problem leaves this null and
    // carries the reason inside info.
    std::optional<std::string> error;
    std::vector<std::string> info_keys;  // keys the info object must have; empty: info is null
  };
  // The first env message decides, not the exit code: one followed by exit 1 is still ready. An
  // "error" member makes it not ready even beside a torch value, while a null torch without an
  // error is ready. With no env message, the tail of stderr becomes the error: of e1 to e7 the
  // first is dropped, blank lines are skipped, the carriage return after e3 goes, and the indent
  // of e7 stays.
  std::vector<Case> cases = {
      {"torch importable", true, std::nullopt, true, std::nullopt, {"type", "python", "torch", "cuda", "mps"}},
      {"torch missing", false, std::nullopt, false, std::nullopt, {"type", "python", "error"}},
      {"env line then a failing exit", true, json::parse(R"([{"default": true}, {"err": "boom"}, {"exit": 1}])"), true,
       std::nullopt, {"type", "torch"}},
      {"noise, CRLF and other types before the env line", false,
       json::parse(R"([{"out": "loading..."}, {"out": "{\"type\": \"log\"}"}, {"out": "[1,2]"},
                       {"out_raw": "{\"type\":\"env\",\"torch\":null,\"cuda\":false}\r\n"},
                       {"out": "{\"type\":\"env\",\"torch\":\"second\"}"}])"),
       true, std::nullopt, {"type", "torch", "cuda"}},
      {"torch and error both present", false, json::parse(R"([{"json": {"type": "env", "torch": "1", "error": "x"}}])"),
       false, std::nullopt, {"type", "torch", "error"}},
      {"only text: the last 6 non-blank stderr lines", false,
       json::parse(R"([{"out": "not json"}, {"err": "e1\ne2\n\n   \ne3\r\ne4\ne5\ne6\n  e7"}, {"exit": 1}])"), false,
       "训练环境检查失败：e2\ne3\ne4\ne5\ne6\n  e7", {}},
      {"only text, silent", false, json::parse(R"([{"exit": 0}])"), false, "训练环境检查失败：", {}},
      {"killed by a signal", false, json::parse(R"([{"err": "segfault ahead"}, {"signal": "SIGSEGV"}])"), false,
       "训练环境检查失败：segfault ahead", {}},
  };
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    f.install_python();
    if (c.torch) f.add_stub("torch");
    if (c.check_steps) f.scenario({{"check", *c.check_steps}});
    auto st = runtime::collect_env_status(f.rt, false);
    EXPECT_EQ(st["ready"], c.ready) << c.name << "\n" << st.dump(1);
    EXPECT_EQ(st["error"], c.error ? json(*c.error) : json(nullptr)) << c.name;
    EXPECT_EQ(st["python"], f.managed_python().string()) << c.name;
    EXPECT_EQ(st["managed"], true);
    if (c.info_keys.empty()) {
      EXPECT_TRUE(st["info"].is_null()) << c.name;
    } else {
      ASSERT_TRUE(st["info"].is_object()) << c.name;
      for (auto& k : c.info_keys) EXPECT_TRUE(st["info"].contains(k)) << c.name << ": " << k;
      EXPECT_EQ(st["info"]["type"], "env");
    }
  }
}

TEST(EnvStatus, ReplyShapeWithoutAnInterpreter) {
  testkit::FakeRuntime f;
  auto st = runtime::collect_env_status(f.rt, true);
  std::vector<std::string> keys;
  // Iteration gives the members in the order of the reply, so the comparison fixes their order as
  // well as their names.
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"python", "managed", "ready", "info", "gpu", "variant", "uv", "installing",
                                            "error", "settings", "envDir"}));
  EXPECT_EQ(st["python"], nullptr);
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["info"], nullptr);
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["uv"], nullptr);
  EXPECT_EQ(st["installing"], false);
  EXPECT_EQ(st["envDir"], (f.rt.local_dir / "env").string());
  EXPECT_EQ(st["settings"], lib::settings_to_json(lib::Settings{}));
  // The same state seen two ways: the collected status shows a null python with a null error,
  // while asking for the check directly is a failure with a text.
  auto direct = runtime::check_python_env(f.rt, false);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().cause, "还没有训练环境");
  // A configured interpreter that cannot start is a check failure, not a crash.
  ASSERT_TRUE(lib::update_settings(f.rt, [&](lib::Settings& s) { s.python = (f.dir() / "nope").string(); }));
  st = runtime::collect_env_status(f.rt, false);
  EXPECT_EQ(st["managed"], false);
  EXPECT_EQ(st["python"], (f.dir() / "nope").string());
  EXPECT_EQ(st["error"], "这个路径不是可以运行的 Python：" + (f.dir() / "nope").string() + "（文件不存在）");
  // A picture chosen by mistake, and a folder: said what is wrong, in the interface's language.
  const auto jpeg = f.dir() / "photo.jpg";
  { std::ofstream(jpeg) << "\xFF\xD8\xFF\xE0 not a program"; }
  // Both paths exist but neither can be executed, so they share one reason, unlike the absent path
  // above.
  for (const auto& path : {jpeg, f.dir()}) {
    ASSERT_TRUE(lib::update_settings(f.rt, [&](lib::Settings& s) { s.python = path.string(); }));
    st = runtime::collect_env_status(f.rt, false);
    EXPECT_EQ(st["error"], "这个路径不是可以运行的 Python：" + path.string() + "（不是可以执行的文件）");
  }
  // The language is shared by the whole process, so it is set back right after the one call,
  // before the comparison; later tests expect the Chinese texts. The configured path is still the
  // folder, the last one of the loop.
  i18n::set_language("en");
  st = runtime::collect_env_status(f.rt, false);
  i18n::set_language("zh");
  EXPECT_EQ(st["error"], "This path is not a Python that can run: " + f.dir().string() + " (not an executable file)");
}

TEST(EnvStatus, CheckIsCachedPerInterpreter) {
  testkit::FakeRuntime f;
  f.install_python();
  f.add_stub("torch");
  ASSERT_TRUE(runtime::check_python_env(f.rt, false));
  EXPECT_EQ(worker_runs(f), 1u);
  EXPECT_EQ(f.records()[0]["stdin_is_devnull"], true) << "the check gets a null stdin";
  ASSERT_TRUE(runtime::check_python_env(f.rt, false));
  EXPECT_EQ(worker_runs(f), 1u) << "served from the cache";
  ASSERT_TRUE(runtime::check_python_env(f.rt, true));
  EXPECT_EQ(worker_runs(f), 2u) << "refresh always runs";
  // A failed check keeps the cached one for the next call without refresh.
  f.scenario({{"check", json::parse(R"([{"exit": 1}])")}});
  EXPECT_FALSE(runtime::check_python_env(f.rt, true));
  // The failed run was the third. This call succeeds without starting a fourth, so it is answered
  // with the earlier good result.
  EXPECT_TRUE(runtime::check_python_env(f.rt, false));
  EXPECT_EQ(worker_runs(f), 3u);
  // Another interpreter has another key, even without refresh.
  auto other = f.install_python(f.dir() / "other/python");
  ASSERT_TRUE(lib::update_settings(f.rt, [&](lib::Settings& s) { s.python = other.string(); }));
  // Takes back the failing scenario, so that the other interpreter's check can succeed.
  f.scenario(json::object());
  ASSERT_TRUE(runtime::check_python_env(f.rt, false));
  EXPECT_EQ(worker_runs(f), 4u);
  {
    // The cached check is shared state guarded by this mutex. The block ends the lock before the
    // runtime is used again below.
    std::lock_guard lock(f.rt.mu);
    ASSERT_TRUE(f.rt.cached_check);
    EXPECT_EQ(f.rt.cached_check->interpreter, other.string());
  }
  // Saving the settings forgets the check.
  ASSERT_TRUE(lib::update_settings(f.rt, [](lib::Settings&) {}));
  // The save above changed no value, yet the check runs a fifth time: saving itself drops the
  // cached result, not a difference in the settings.
  ASSERT_TRUE(runtime::check_python_env(f.rt, false));
  EXPECT_EQ(worker_runs(f), 5u);
}

TEST(EnvStatus, HangingCheckIsKilledAndReported) {
  testkit::FakeRuntime f;
  f.install_python();
  f.scenario({{"check", json::parse(R"([{"err": "importing torch"}, {"hang": true}])")}});
  auto start = std::chrono::steady_clock::now();
  auto r = runtime::check_python_env(f.rt, false, {.check = 1500ms, .gpu = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(r);
  // What the check wrote before it was stopped comes first, then the note on the limit. The limit
  // of 1500 ms is shown in whole seconds, cut and not rounded, hence 1 s.
  EXPECT_EQ(r.error().cause, "训练环境检查失败：importing torch\nno answer within 1 s; the check was stopped");
}

}  // namespace env_status_test
