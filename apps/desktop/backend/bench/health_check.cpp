// Health check at scale: near-duplicate grouping of 100,000 hashes against the pair scan, and
// the class statistics of a 100,000-image project with about a million annotations, one GROUP BY
// against two subqueries per label. Identical results are checked before anything is timed.
//   bench_health_check [--benchmark_filter=...]
// TAGLOOM_BENCH_IMAGES overrides the image count (default 100000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>

#include "health/check.hpp"
#include "health/near_dupes.hpp"
#include "images/project_db.hpp"

using namespace tagloom;
using namespace tagloom::health;
namespace fs = std::filesystem;

namespace {

size_t image_count() {
  const char* v = std::getenv("TAGLOOM_BENCH_IMAGES");
  return v ? size_t(std::strtoull(v, nullptr, 10)) : 100000;
}

uint64_t flip(std::mt19937_64& rng, uint64_t h, int bits) {
  std::set<int> chosen;
  while (int(chosen.size()) < bits) chosen.insert(int(rng() % 64));
  for (int b : chosen) h ^= 1ull << b;
  return h;
}

// Random hashes, planted clusters and chains, and 2,000 equal flat hashes.
const std::vector<HashedImage>& hashes() {
  static const std::vector<HashedImage> list = [] {
    std::mt19937_64 rng(7);
    const size_t n = image_count();
    std::vector<HashedImage> out;
    out.reserve(n);
    int64_t id = 0;
    for (size_t i = 0; i < std::min<size_t>(2000, n / 10); ++i) out.push_back({++id, 0});
    while (out.size() < n) {
      uint64_t h = rng();
      out.push_back({++id, h});
      switch (rng() % 10) {
        case 0:
          for (int k = 0; k < 4 && out.size() < n; ++k) out.push_back({++id, flip(rng, h, int(rng() % 5))});
          break;
        case 1:
          for (int k = 0; k < 5 && out.size() < n; ++k) {
            h = flip(rng, h, 2 + int(rng() % 3));
            out.push_back({++id, h});
          }
          break;
        default:
          break;
      }
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return list;
}

void BM_GroupIndex(benchmark::State& state) {
  const auto& h = hashes();
  static bool checked = false;
  if (!checked) {
    if (group_near_duplicates(h) != group_near_duplicates_pairwise(h))
      throw std::runtime_error("the index and the pair scan disagree");
    checked = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(group_near_duplicates(h));
  state.counters["images"] = double(h.size());
}
BENCHMARK(BM_GroupIndex)->Unit(benchmark::kMillisecond);

void BM_GroupPairScan(benchmark::State& state) {
  const auto& h = hashes();
  for (auto _ : state) benchmark::DoNotOptimize(group_near_duplicates_pairwise(h));
}
BENCHMARK(BM_GroupPairScan)->Unit(benchmark::kMillisecond)->Iterations(1);

// A project database written directly: images, 100 labels, about ten annotations per image.
struct BigProject {
  fs::path dir;
  support::Db db;
  BigProject() {
    dir = fs::temp_directory_path() / ("tagloom-bench-health-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    db = images::open_project_db(dir / "annotations.db").value();
    std::mt19937_64 rng(3);
    db.exec_batch("BEGIN").value();
    for (int l = 1; l <= 100; ++l)
      db.execute("INSERT INTO labels (id, name, color, sort) VALUES (?1, ?2, '#336699', ?3)", l, "c" + std::to_string(l), l % 7)
          .value();
    auto img = db.prepare("INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES (?1, ?2, 640, 480, ?3, ?4, 0)").value();
    auto ann = db.prepare("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES (?1, ?2, 'bbox', '[1,2,30,40]', 0, 0)").value();
    static const char* kStatus[] = {"labeled", "reviewed", "todo", "skipped"};
    for (size_t i = 1; i <= image_count(); ++i) {
      img.reset();
      img.bind_all(int64_t(i), "images/" + std::to_string(i) + ".jpg", std::to_string(i), kStatus[rng() % 4]).value();
      img.run().value();
      for (int k = int(rng() % 20); k > 0; --k) {
        ann.reset();
        ann.bind_all(int64_t(i), int64_t(1 + rng() % 100)).value();
        ann.run().value();
      }
    }
    db.exec_batch("COMMIT").value();
  }
  ~BigProject() {
    db = {};
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BigProject& project() {
  static BigProject p;
  return p;
}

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
  auto& db = project().db;
  static bool checked = false;
  if (!checked) {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> mine;
    for (auto& c : read_class_stats(db).value()) mine.emplace_back(c.label_id, c.boxes, c.images);
    if (mine != subquery_stats(db)) throw std::runtime_error("class statistics differ");
    checked = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_class_stats(db).value());
}
BENCHMARK(BM_ClassStatsGroupBy)->Unit(benchmark::kMillisecond);

void BM_ClassStatsSubqueries(benchmark::State& state) {
  auto& db = project().db;
  for (auto _ : state) benchmark::DoNotOptimize(subquery_stats(db));
}
BENCHMARK(BM_ClassStatsSubqueries)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
