// Interpolation and tracking find a frame's folder by reading the whole images table. In a project
// of 100,000 images in 10 folders each call should cost at most 3x the plain query of that table by
// the sqlite3 program, plus its own frame writes, and hold under 50 MB more memory.
#include <benchmark/benchmark.h>
#include "build_paths.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "annotations/store.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/db.hpp"
#include "video/interpolate.hpp"
#include "video/track.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 10, kPerFolder = 10000;

long max_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

annotations::Annotation box(double x) {
  annotations::Annotation a;
  a.type = "bbox";
  a.data = json::array({x, 20.0, 40.0, 30.0});
  return a;
}

struct Project {
  fs::path root = fs::temp_directory_path() / ("tagloom-bench-frames-" + std::to_string(::getpid()));
  std::shared_ptr<state::Project> project;
  runtime::Runtime rt;
  Project() {
    fs::remove_all(root);
    fs::create_directories(root);
    auto p = images::create_project_dir(root, "bench", "detect");
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
    auto& db = project->db;
    auto tx = support::Transaction::begin(db).value();
    auto st = db.prepare("INSERT INTO images (path, width, height, hash, created_at) VALUES (?1, 640, 480, ?1, 0)").value();
    char name[64];
    for (int f = 0; f < kFolders; ++f)
      for (int i = 0; i < kPerFolder; ++i) {
        std::snprintf(name, sizeof name, "clip%02d/frame%06d.jpg", f, i);
        st.reset();
        (void)st.bind(1, std::string_view(name));
        if (!st.run()) throw std::runtime_error("insert");
      }
    if (!tx.commit()) throw std::runtime_error("commit");
    // the fake worker of the tests answers every frame with the start boxes
    rt.local_dir = root / "local";
    rt.roaming_dir = root / "roaming";
    rt.worker_dir = fs::path(TAGLOOM_SOURCE_DIR) / "testing/worker";
    fs::create_directories(rt.local_dir / "env/bin");
    auto python = rt.local_dir / "env/bin/python";
    std::ofstream(python) << "#!/bin/sh\nexport PYTHONPATH=\"" << rt.worker_dir.string()
                          << "\"\nexport PYTHONDONTWRITEBYTECODE=1\nexec /usr/bin/python3 -S \"$@\"\n";
    fs::permissions(python, fs::perms::owner_all);
  }
  ~Project() {
    project.reset();
    fs::remove_all(root);
  }
  int64_t id(int folder, int frame) const { return int64_t{folder} * kPerFolder + frame + 1; }
};

Project& bench_project() {
  static Project p;
  return p;
}

void BM_SqliteSelectAllImages(benchmark::State& state) {
  auto& p = bench_project();
  std::string cmd = "sqlite3 '" + (p.root / "bench/annotations.db").string() + "' \"SELECT id, path FROM images\" > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
}

void BM_Interpolate10FrameGap(benchmark::State& state) {
  auto& p = bench_project();
  (void)annotations::replace_annotations(*p.project, p.id(3, 100), {box(10)});
  (void)annotations::replace_annotations(*p.project, p.id(3, 111), {box(120)});
  long before = max_rss_kb();
  for (auto _ : state) {
    auto r = video::interpolate_keyframes(*p.project, p.id(3, 111));
    if (!r) state.SkipWithError(r.error().cause.c_str());
  }
  state.counters["extra_rss_mb"] = static_cast<double>(max_rss_kb() - before) / 1024;
}

void BM_Track30Frames(benchmark::State& state) {
  auto& p = bench_project();
  (void)annotations::replace_annotations(*p.project, p.id(6, 500), {box(10), box(200)});
  lib::HeadlessApp app;
  long before = max_rss_kb();
  for (auto _ : state) {
    auto r = video::run_tracking(*p.project, p.rt, app, p.id(6, 500), 30);
    if (!r || r->frames != 30) state.SkipWithError(r ? "fewer frames" : r.error().cause.c_str());
  }
  state.counters["extra_rss_mb"] = static_cast<double>(max_rss_kb() - before) / 1024;
}

}  // namespace

BENCHMARK(BM_SqliteSelectAllImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpolate10FrameGap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Track30Frames)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
