// Health check at scale, on a 100,000-image project written directly: image rows, about a million
// annotations over 100 labels, and per image a 9 × 8 thumbnail whose difference hash is chosen
// (random, planted clusters and chains, 2,000 equal flat pictures).
//   - near-duplicate grouping of the hashes read back from the thumbnails, against the pair scan;
//   - the whole check without a run, step by step, with the peak resident memory of the check;
//   - the class statistics, one GROUP BY against two subqueries per label.
// Identical results are checked before anything is timed. Run the check alone to read its peak:
//   bench_health_check --benchmark_filter=HealthRun
// TAGLOOM_BENCH_IMAGES overrides the image count (default 100000). The project is made once in the
// system's temporary folder and kept for the next run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "health/check.hpp"
#include "health/near_dupes.hpp"
#include "images/encode.hpp"
#include "images/project_db.hpp"
#include "images/thumbnail.hpp"
#include "lib/app_handle.hpp"
#include "lib/progress.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"

using namespace tagloom;
using namespace tagloom::health;
namespace fs = std::filesystem;

namespace {

size_t image_count() {
  const char* v = std::getenv("TAGLOOM_BENCH_IMAGES");
  return v ? size_t(std::strtoull(v, nullptr, 10)) : 100000;
}

constexpr size_t kFlat = 2000;

uint64_t flip(std::mt19937_64& rng, uint64_t h, int bits) {
  std::set<int> chosen;
  while (int(chosen.size()) < bits) chosen.insert(int(rng() % 64));
  for (int b : chosen) h ^= 1ull << b;
  return h;
}

// The chosen hash of image id i at position i - 1: the first ids are flat pictures (hash 0), then
// random hashes, a tenth followed by a cluster of four within 4 bits and a tenth by a chain of five
// steps of 2 to 4 bits; the hashes are then dealt out to the ids at random.
const std::vector<uint64_t>& chosen_hashes() {
  static const std::vector<uint64_t> list = [] {
    std::mt19937_64 rng(7);
    const size_t n = image_count();
    const size_t flat = std::min(kFlat, n / 10);
    std::vector<uint64_t> rest;
    while (rest.size() < n - flat) {
      uint64_t h = rng();
      rest.push_back(h);
      switch (rng() % 10) {
        case 0:
          for (int k = 0; k < 4 && rest.size() < n - flat; ++k) rest.push_back(flip(rng, h, int(rng() % 5)));
          break;
        case 1:
          for (int k = 0; k < 5 && rest.size() < n - flat; ++k) {
            h = flip(rng, h, 2 + int(rng() % 3));
            rest.push_back(h);
          }
          break;
        default:
          break;
      }
    }
    std::shuffle(rest.begin(), rest.end(), rng);
    std::vector<uint64_t> out(flat, 0);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }();
  return list;
}

std::string content_hash(size_t id) { return fmt::format("{:032x}", id); }

// A 9 × 8 grey picture whose difference hash is `h`: each comparison steps down for a set bit and
// up for a clear one by 28, the row shifted into 16..240, far enough apart to survive the JPEG round
// trip. A flat picture for `flat`.
images::DecodedImage picture_of_hash(uint64_t h, bool flat) {
  images::DecodedImage img{.width = 9, .height = 8, .type = images::PixelType::Rgb8,
                           .data = std::vector<uint8_t>(9 * 8 * 3, 128)};
  if (flat) return img;
  for (size_t y = 0; y < 8; ++y) {
    int row[9] = {0};
    for (size_t x = 1; x < 9; ++x) row[x] = row[x - 1] + ((h >> (63 - (8 * y + x - 1))) & 1 ? -28 : 28);
    const int low = *std::min_element(row, row + 9);
    for (size_t x = 0; x < 9; ++x)
      for (size_t c = 0; c < 3; ++c) img.data[(y * 9 + x) * 3 + c] = uint8_t(16 + row[x] - low);
  }
  return img;
}

double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  return -1;
}

// Sets the process's peak resident size back to its current size (Linux 4.0 and later).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct BigProject {
  fs::path dir;
  state::Project project;
  size_t annotations = 0;

  BigProject() {
    const size_t n = image_count();
    dir = fs::temp_directory_path() / ("tagloom-bench-health-" + std::to_string(n));
    project.folder = dir;
    const fs::path complete = dir / ".complete";
    if (!fs::exists(complete)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::create_directories(dir / ".cache" / "thumbs");
      write();
      std::ofstream(complete) << "1";
    } else {
      project.db = images::open_project_db(dir / "annotations.db").value();
    }
    annotations = size_t(project.db.query_optional<int64_t>("SELECT COUNT(*) FROM annotations").value().value_or(0));
  }

  void write() {
    const size_t n = image_count();
    project.db = images::open_project_db(dir / "annotations.db").value();
    auto& db = project.db;
    std::mt19937_64 rng(3);
    db.exec_batch("BEGIN").value();
    for (int l = 1; l <= 100; ++l)
      db.execute("INSERT INTO labels (id, name, color, sort) VALUES (?1, ?2, '#336699', ?3)", l, fmt::format("c{}", l), l % 7)
          .value();
    auto img = db.prepare(
                     "INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES (?1, ?2, 640, 480, ?3, ?4, 0)")
                   .value();
    auto ann = db.prepare(
                     "INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                     "VALUES (?1, ?2, 'bbox', ?3, 0, 0)")
                   .value();
    std::uniform_real_distribution<double> log_side(std::log(8.0), std::log(400.0));
    for (size_t i = 1; i <= n; ++i) {
      // Mostly labelled, as a project is when its owner checks it.
      const unsigned s = unsigned(rng() % 20);
      const char* status = s < 12 ? "labeled" : s < 15 ? "reviewed" : s < 19 ? "todo" : "skipped";
      img.reset();
      img.bind_all(int64_t(i), fmt::format("images/{}.jpg", i), content_hash(i), status).value();
      img.run().value();
      std::string last;
      for (int k = int(rng() % 20); k > 0; --k) {
        std::string data;
        if (!last.empty() && rng() % 100 == 0) {
          data = last;  // drawn twice
        } else {
          // Sides spread evenly over the size buckets; one box in fifty too small to learn.
          const bool tiny = rng() % 50 == 0;
          const double w = tiny ? double(2 + rng() % 6) : std::round(std::exp(log_side(rng)));
          const double h = std::round(std::exp(log_side(rng)));
          data = fmt::format("[{},{},{},{}]", rng() % 600, rng() % 440, w, h);
        }
        ann.reset();
        if (rng() % 100 == 0)
          ann.bind_all(int64_t(i), nullptr, data).value();
        else
          ann.bind_all(int64_t(i), int64_t(1 + rng() % 100), data).value();
        ann.run().value();
        last = std::move(data);
      }
    }
    db.exec_batch("COMMIT").value();

    const auto& hashes = chosen_hashes();
    const size_t flat = std::min(kFlat, n / 10);
    tbb::parallel_for(size_t(0), n, [&](size_t k) {
      std::string jpeg = images::encode_jpeg(picture_of_hash(hashes[k], k < flat), 100).value();
      write_file_atomic(images::build_thumb_path(dir, content_hash(k + 1)), jpeg).value();
    });
  }
};

BigProject& big() {
  static BigProject p;
  return p;
}

// Every image's hash as the check reads it from its thumbnail; they must be the chosen ones.
const std::vector<HashedImage>& read_hashes() {
  static const std::vector<HashedImage> list = [] {
    auto& p = big();
    std::vector<ImageRow> rows;
    for (size_t i = 1; i <= image_count(); ++i) rows.push_back({int64_t(i), fmt::format("images/{}.jpg", i), content_hash(i)});
    auto out = hash_thumbnails(p.dir, rows, {});
    const auto& chosen = chosen_hashes();
    if (out.size() != chosen.size()) throw std::runtime_error("some thumbnails could not be read");
    size_t lost = 0;
    for (size_t k = 0; k < out.size(); ++k)
      if (out[k].hash != chosen[size_t(out[k].id) - 1]) ++lost;
    if (lost) throw std::runtime_error(std::to_string(lost) + " thumbnails lost their chosen hash");
    return out;
  }();
  return list;
}

void BM_GroupIndex(benchmark::State& state) {
  const auto& h = read_hashes();
  static bool checked = false;
  static size_t groups = 0;
  if (!checked) {
    auto mine = group_near_duplicates(h);
    if (mine != group_near_duplicates_pairwise(h)) throw std::runtime_error("the index and the pair scan disagree");
    groups = mine.size();
    checked = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(group_near_duplicates(h));
  state.counters["images"] = double(h.size());
  state.counters["groups"] = double(groups);
}
BENCHMARK(BM_GroupIndex)->Unit(benchmark::kMillisecond);

void BM_GroupPairScan(benchmark::State& state) {
  const auto& h = read_hashes();
  for (auto _ : state) benchmark::DoNotOptimize(group_near_duplicates_pairwise(h));
}
BENCHMARK(BM_GroupPairScan)->Unit(benchmark::kMillisecond)->Iterations(1);

// The check as `health_run` without a run makes it; the thumbnails are cached already.
void BM_HealthRun(benchmark::State& state) {
  auto& p = big();
  lib::HeadlessApp app;
  using clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, double>> steps;
  HealthReport last;
  double rss_before = 0, peak = 0;
  for (auto _ : state) {
    steps.clear();
    lib::ProgressEmitter progress(app, "health-progress");
    rss_before = status_mib("VmRSS:");
    reset_peak_rss();
    auto mark = clock::now();
    last = run_health_check(p.project, std::nullopt, {}, [&](uint64_t d, uint64_t t) { progress(d, t); },
                            [&](std::string_view name) {
                              auto now = clock::now();
                              steps.emplace_back(std::string(name), std::chrono::duration<double, std::milli>(now - mark).count());
                              mark = now;
                            })
               .value();
    peak = status_mib("VmHWM:");
  }
  for (auto& [name, ms] : steps) state.counters["ms_" + name] = ms;
  state.counters["rss_before_mib"] = rss_before;
  state.counters["peak_rss_mib"] = peak;
  state.counters["images_checked"] = double(last.images_checked);
  state.counters["boxes_checked"] = double(last.boxes_checked);
  state.counters["annotations"] = double(p.annotations);
  state.counters["issues"] = double(last.issues.size());
  state.counters["dup_groups"] = double(last.dup_groups.size());
}
BENCHMARK(BM_HealthRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

std::vector<std::tuple<int64_t, int64_t, int64_t>> subquery_stats(support::Db& db) {
  auto st = db.prepare(
                  "SELECT l.id, l.name, l.color,\n"
                  "  (SELECT COUNT(*) FROM annotations a JOIN images i ON i.id = a.image_id\n"
                  "   WHERE a.label_id = l.id AND i.status IN ('labeled', 'reviewed')),\n"
                  "  (SELECT COUNT(DISTINCT a.image_id) FROM annotations a JOIN images i ON i.id = a.image_id\n"
                  "   WHERE a.label_id = l.id AND i.status IN ('labeled', 'reviewed'))\n"
                  "  FROM labels l ORDER BY l.sort, l.id")
                .value();
  std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
  while (st.step().value()) out.emplace_back(st.col<int64_t>(0), st.col<int64_t>(3), st.col<int64_t>(4));
  return out;
}

void BM_ClassStatsGroupBy(benchmark::State& state) {
  auto& db = big().project.db;
  static bool checked = false;
  if (!checked) {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> mine;
    const auto stats = read_class_stats(db).value();
    for (auto& c : stats) mine.emplace_back(c.label_id, c.boxes, c.images);
    if (mine != subquery_stats(db)) throw std::runtime_error("class statistics differ");
    checked = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_class_stats(db).value());
}
BENCHMARK(BM_ClassStatsGroupBy)->Unit(benchmark::kMillisecond);

void BM_ClassStatsSubqueries(benchmark::State& state) {
  auto& db = big().project.db;
  for (auto _ : state) benchmark::DoNotOptimize(subquery_stats(db));
}
BENCHMARK(BM_ClassStatsSubqueries)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
