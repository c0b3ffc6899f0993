// Large downloads: download_to_file of a file on the loopback server (which sends it with
// sendfile) against `curl -s -o` from the same server in the same run; with a digest against
// `curl -o` followed by `sha256sum`. Peak memory is each download's resident high-water mark above
// the resident size before it, which should stay the same for 100 MiB and 1 GiB.
// On a shared machine interleave the repetitions, so that load changes hit both sides alike:
//   build/release: cmake --build . --target bench_download &&
//     ./bench_download --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include "build_paths.hpp"
#include "../tests/loopback_fake.hpp"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

struct Loopback {
  fs::path dir;
  std::optional<testkit::LoopbackFake> server;
  std::string digest_100m, digest_1g;

  Loopback() {
    dir = fs::temp_directory_path() / ("tagloom-bench-download-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    digest_100m = make(dir / "100m", 100ull << 20);
    digest_1g = make(dir / "1g", 1ull << 30);
    std::ofstream(dir / "routes.json") << "{\"/100m\": {\"file\": \"" << (dir / "100m").string() << "\"}, \"/1g\": {\"file\": \""
                                       << (dir / "1g").string() << "\"}}";
    server.emplace("sites/server.py", std::vector<std::string>{(dir / "routes.json").string(), (dir / "log.jsonl").string()},
                   "site server");
  }
  ~Loopback() {
    server.reset();
    fs::remove_all(dir);
  }
  static std::string make(const fs::path& p, uint64_t size) {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream f(p, std::ios::binary);
    Sha256 h;
    for (uint64_t done = 0; done < size; done += block.size()) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      h.update(block);
    }
    return h.hex();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
};

Loopback& loop() {
  static Loopback l;
  return l;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts a new resident high-water mark, so that each download's own peak can be read.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_DownloadToFile(benchmark::State& state) {
  auto& l = loop();
  bool big = state.range(0) == 1;
  bool digest = state.range(1) == 1;
  fs::path target = l.dir / "out.bin";
  long growth = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    long before = status_kib("VmRSS");
    state.ResumeTiming();
    DownloadOptions o;
    if (digest) o.sha256 = big ? l.digest_1g : l.digest_100m;
    auto r = download_to_file(l.url(big ? "/1g" : "/100m"), target, {}, o);
    if (!r) state.SkipWithError(r.error().cause.c_str());
    state.PauseTiming();
    long hwm = status_kib("VmHWM");
    growth = std::max(growth, hwm - before);
    peak = std::max(peak, hwm);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (big ? (1ll << 30) : (100ll << 20)));
  // The resident peak during a download above the resident size before it, and the peak itself.
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_DownloadToFile)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Curl(benchmark::State& state) {
  auto& l = loop();
  bool big = state.range(0) == 1;
  bool digest = state.range(1) == 1;
  std::string out = (l.dir / "curl.bin").string();
  for (auto _ : state) {
    auto r = run_captured(ProcessBuilder("curl", {"-s", "-o", out, l.url(big ? "/1g" : "/100m")}));
    if (!r || !r->status.success()) state.SkipWithError("curl failed");
    if (digest) {
      auto s = run_captured(ProcessBuilder("sha256sum", {out}));
      if (!s || !s->status.success()) state.SkipWithError("sha256sum failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (big ? (1ll << 30) : (100ll << 20)));
}
BENCHMARK(BM_Curl)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
