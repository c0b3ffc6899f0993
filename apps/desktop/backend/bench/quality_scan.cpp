// The quality scan over generated 12-megapixel JPEGs (4000 × 3000) against a plain full-size decode of
// the same files with the same decoder on the same pool. Run one of the two per process to read its
// peak memory (the "peak_rss_mib" counter):
//   bench_quality_scan --benchmark_filter=Scan
//   bench_quality_scan --benchmark_filter=FullDecode
// TAGLOOM_BENCH_JPEGS sets the number of files (default 1000); they are made once in the
// system's temporary folder and kept for the next run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "images/decode.hpp"
#include "images/encode.hpp"
#include "images/project_db.hpp"
#include "lib/app_handle.hpp"
#include "quality/quality.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

size_t file_count() {
  const char* v = std::getenv("TAGLOOM_BENCH_JPEGS");
  return v ? size_t(std::strtoull(v, nullptr, 10)) : 1000;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

struct Corpus {
  fs::path dir = fs::temp_directory_path() / "tagloom-bench-quality";
  std::shared_ptr<state::Project> project = std::make_shared<state::Project>();
  std::vector<fs::path> files;

  Corpus() {
    fs::create_directories(dir / "images");
    std::error_code ec;
    fs::remove(dir / "annotations.db", ec);
    project->folder = dir;
    project->db = images::open_project_db(dir / "annotations.db").value();
    const uint32_t W = 4000, H = 3000;
    for (size_t i = 0; i < file_count(); ++i) files.push_back(dir / "images" / fmt::format("p{}.jpg", i));
    // Made on every core, each from its own seed, so the first run does not take an hour.
    tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
      if (fs::exists(files[i])) return;
      std::mt19937 rng(uint32_t(5 + i));
      // Smooth shading with grain: compresses like a photograph, not like a flat picture.
      images::DecodedImage img{.width = W, .height = H, .type = images::PixelType::Rgb8,
                               .data = std::vector<uint8_t>(size_t(W) * H * 3)};
      const int base = int(rng() % 160);
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
          uint8_t* p = img.data.data() + (size_t(y) * W + x) * 3;
          int v = base + int((x + y) % 96) + int(rng() % 24);
          p[0] = uint8_t(std::min(255, v));
          p[1] = uint8_t(std::min(255, v / 2 + 40));
          p[2] = uint8_t(std::min(255, 255 - v));
        }
      fs::path tmp = files[i];
      tmp += ".tmp";
      std::ofstream(tmp, std::ios::binary) << images::encode_jpeg(img, 85).value();
      fs::rename(tmp, files[i]);
    });
    project->db.exec_batch("BEGIN").value();
    for (size_t i = 0; i < files.size(); ++i)
      project->db
          .execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 4000, 3000, ?2, 'todo', 0)",
                   "images/" + files[i].filename().string(), std::to_string(i))
          .value();
    project->db.exec_batch("COMMIT").value();
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_Scan(benchmark::State& state) {
  auto& c = corpus();
  lib::HeadlessApp app;
  for (auto _ : state) {
    auto r = quality::run_quality_scan(*c.project, app, false).value();
    if (r.failed != 0) state.SkipWithError("some pictures failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = double(c.files.size());
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FullDecode(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    std::atomic<size_t> ok{0};
    tbb::parallel_for(size_t(0), c.files.size(), [&](size_t i) {
      auto bytes = read_file(c.files[i]);
      if (!bytes) return;
      auto d = images::decode_image(*bytes, c.files[i]);
      if (d) ok.fetch_add(1);
    });
    if (ok != c.files.size()) state.SkipWithError("some pictures failed");
  }
  state.counters["files"] = double(c.files.size());
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_FullDecode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
