// Bridge round trip and event delivery of the real window (a test build, under a display):
// median and p99 of 1,000 invokes, and of 1,000 events emitted from a back-end thread.
//   build/test/bench_shell_bridge        (needs DISPLAY and WebKitWebDriver)
#include <filesystem>
#include <iostream>

#include "../tests/webdriver_client.hpp"

using namespace tagloom;

namespace {
// Runs as a WebDriver async script, whose last argument is the callback that ends it. Each invoke
// is awaited before the next starts, so a sample is one full round trip with no queueing behind
// others. A rejected invoke hands back a string instead of the array, which report() prints as a
// failure.
constexpr const char* kInvokes = R"JS(
  const [cmd, args, n, done] = arguments;
  const I = window.__TAGLOOM_INTERNALS__;
  const t = [];
  (async () => {
    for (let i = 0; i < n; i++) {
      const s = performance.now();
      await I.invoke(cmd, args);
      t.push(performance.now() - s);
    }
    done(t);
  })().catch(e => done(String(e)));
)JS";

// Each tick carries the wall-clock time it was emitted at.
constexpr const char* kEvents = R"JS(
  const [n, done] = arguments;
  const I = window.__TAGLOOM_INTERNALS__;
  const lat = [];
  const cb = I.transformCallback(m => {
    lat.push(Date.now() - m.payload.t);
    if (lat.length === n) done(lat);
  });
  I.invoke('plugin:event|listen', {event: 'test-tick', target: {kind: 'Any'}, handler: cb});
)JS";

// Anything but a non-empty array counts as a failed run and is printed as received; this also
// keeps v.back() and the index below valid.
void report(const std::string& what, sorted_json samples) {
  if (!samples.is_array() || samples.empty()) {
    std::cout << what << ": failed: " << samples.dump() << std::endl;
    return;
  }
  std::vector<double> v;
  for (auto& s : samples) v.push_back(s.get<double>());
  std::sort(v.begin(), v.end());
  // The sample at rank floor(q * n), with no interpolation: for 1,000 samples the median is v[500]
  // and p99 is v[990]. The min keeps q = 1 on the last element.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  std::cout << what << "  n=" << v.size() << "  median " << at(0.5) << " ms  p99 " << at(0.99) << " ms  max "
            << v.back() << " ms" << std::endl;
}
}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::cerr << "no display: run under Xvfb\n";
    return 1;
  }
  // Resolved from the running executable, so the application is found beside it whatever the
  // working directory.
  auto app = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tagloom";
  auto home = std::filesystem::temp_directory_path() / "tagloom-bench-home";
  std::filesystem::create_directories(home);
  testkit::WebDriverSession s("/usr/bin/WebKitWebDriver", app.string(), {"--automation"},
                              {{"HOME", home.string()}, {"TAGLOOM_TEST_TICK_MS", "2"}});
  // Both scripts need this object, so poll for it: at most 400 sleeps of 50 ms, 20 s in all.
  for (int i = 0; i < 400 && s.execute("return !!window.__TAGLOOM_INTERNALS__") != true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Ten minutes, in milliseconds: a script ends only after its 1,000 samples, which may outlast
  // WebDriver's default of 30 s.
  s.command("POST", "/timeouts", {{"script", 600000}});
  report("invoke set_language (dispatcher)", s.execute_async(kInvokes, {"set_language", {{"lang", "zh"}}, 1000}));
  report("invoke plugin:app|version      ", s.execute_async(kInvokes, {"plugin:app|version", sorted_json::object(), 1000}));
  report("event from a back-end thread    ", s.execute_async(kEvents, {1000}));
  std::filesystem::remove_all(home);
}
