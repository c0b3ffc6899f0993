// Interpolation and tracking find a frame's folder by reading the whole images table. In a project
// of 100,000 images in 10 folders each call should cost at most 3x the plain query of that table by
// the sqlite3 program, plus its own frame writes, and hold under 50 MB more memory.
#include <benchmark/benchmark.h>
#include "build_paths.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "annotations/store.hpp"
#include "evaltools/job_file.hpp"
#include "evaltools/worker_job.hpp"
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

// A field of /proc/self/status in kB, such as "VmRSS" or "VmHWM" (the peak since the last reset).
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// Peak memory of what follows, above the resident size now: the peak is reset first, since the
// project's own build has left a higher one behind, and freed heap goes back to the system so
// that the calls cannot hide in it.
struct ExtraRss {
  long base;
  ExtraRss() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base = status_kb("VmRSS");
  }
  double mb() const { return static_cast<double>(status_kb("VmHWM") - base) / 1024; }
};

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
  ExtraRss extra;
  for (auto _ : state) {
    auto r = video::interpolate_keyframes(*p.project, p.id(3, 111));
    if (!r) state.SkipWithError(r.error().cause.c_str());
  }
  state.counters["extra_rss_mb"] = extra.mb();
}

void BM_Track30Frames(benchmark::State& state) {
  auto& p = bench_project();
  (void)annotations::replace_annotations(*p.project, p.id(6, 500), {box(10), box(200)});
  lib::HeadlessApp app;
  ExtraRss extra;
  for (auto _ : state) {
    auto r = video::run_tracking(*p.project, p.rt, app, p.id(6, 500), 30);
    if (!r || r->frames != 30) state.SkipWithError(r ? "fewer frames" : r.error().cause.c_str());
  }
  state.counters["extra_rss_mb"] = extra.mb();
}

// The part of each call that the target leaves out: its frame writes, each a read of the frame
// and one transaction replacing its annotations, as the two write loops do.
void write_frames(benchmark::State& state, int folder, int first, int n, const std::vector<annotations::Annotation>& list) {
  auto& p = bench_project();
  for (auto _ : state)
    for (int i = first; i < first + n; ++i) {
      auto frame = annotations::read_image_annotations(*p.project, p.id(folder, i));
      if (!frame || !annotations::replace_annotations(*p.project, p.id(folder, i), list))
        state.SkipWithError("write failed");
    }
}
void BM_Write10Frames(benchmark::State& state) { write_frames(state, 4, 101, 10, {box(50)}); }
void BM_Write30Frames(benchmark::State& state) { write_frames(state, 7, 501, 30, {box(10), box(200)}); }

// The fake worker on its own: a Python start that reads the job file and answers 30 frames.
void BM_FakeWorker30Frames(benchmark::State& state) {
  auto& p = bench_project();
  json frames = json::array();
  for (int i = 0; i <= 30; ++i) frames.push_back((p.root / ("clip06/frame" + std::to_string(i) + ".jpg")).string());
  json job = {{"boxes", json::array({json::array({10, 20, 40, 30}), json::array({200, 20, 40, 30})})}, {"frames", frames}};
  for (auto _ : state) {
    auto file = evaltools::JobFile::create("tagloom-bench", job.dump());
    size_t n = 0;
    if (!file || !evaltools::run_worker_job(p.rt, "track", file->path().string(), [&](const json&) { ++n; }) || n != 31)
      state.SkipWithError("worker failed");
  }
}

void BM_ListFolderFrames(benchmark::State& state) {
  auto& p = bench_project();
  for (auto _ : state)
    if (!video::list_folder_frames(*p.project, p.id(6, 500))) state.SkipWithError("list failed");
}

}  // namespace

BENCHMARK(BM_SqliteSelectAllImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpolate10FrameGap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Track30Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolderFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write10Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write30Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeWorker30Frames)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
