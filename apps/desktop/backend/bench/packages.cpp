// Annotator packages on a project of 10,000 pictures (640 × 480 JPEG) with annotations on half:
// the split into 10 packages, and the merge of all 10 back with one changed annotation per image.
// The anchor: `cp -r` of the same picture files into a fresh folder, timed right before each split
// and each merge, so both see the same load; `cp -al` beside it shows what creating the names
// alone costs. The counters to read: ratio (median of ours / median of `cp -r`, goal ≤ 1.5) and
// the peak resident memory of each step.
//   cmake --build <build> --target bench_packages && <build>/bench_packages
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "images/encode.hpp"
#include "images/import.hpp"
#include "images/project_dir.hpp"
#include "packages/merge.hpp"
#include "packages/split.hpp"
#include "support/process.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

constexpr int kImages = 10000;
constexpr int kPackages = 10;

int64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

// The value, or the error's text on stderr and an abort: a benchmark has no one to return it to.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().cause.c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

annotations::Annotation box(int64_t label, double x) {
  annotations::Annotation a;
  a.label_id = label;
  a.type = "bbox";
  a.data = json::array({x, 20, 120, 90});
  return a;
}

struct Fixture {
  fs::path root;
  std::shared_ptr<state::Project> project;
  int64_t label = 0;

  Fixture() {
    root = fs::temp_directory_path() / ("tagloom-packages-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "in");
    std::vector<fs::path> files(kImages);
    // Pictures with some structure, so that encoding and decoding cost what a photo costs.
    tbb::parallel_for(0, kImages, [&](int i) {
      images::DecodedImage img;
      img.width = 640;
      img.height = 480;
      img.data.resize(size_t(640) * 480 * 3);
      for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 640; ++x) {
          uint8_t* p = &img.data[(size_t(y) * 640 + x) * 3];
          p[0] = uint8_t((x * 3 + i) & 0xff);
          p[1] = uint8_t((y * 5 + i * 7) & 0xff);
          p[2] = uint8_t(((x ^ y) + i * 13) & 0xff);
        }
      // The index as black and white 8-pixel squares in the top row: no two pictures are equal.
      for (uint32_t bit = 0; bit < 16; ++bit)
        for (uint32_t y = 0; y < 8; ++y)
          for (uint32_t x = bit * 8; x < bit * 8 + 8; ++x)
            std::fill_n(&img.data[(size_t(y) * 640 + x) * 3], 3, uint8_t((i >> bit) & 1 ? 255 : 0));
      files[size_t(i)] = root / "in" / ("img_" + std::to_string(i) + ".jpg");
      std::ofstream(files[size_t(i)], std::ios::binary) << images::encode_jpeg(img, 85).value();
    });
    project = images::create_project_dir(root, "source", "detect").value();
    (void)images::add_image_files(*project, files, true, std::nullopt, {}).value();
    label = annotations::insert_label(*project, "car", "#ff0000").value().id;
    for (int id = 1; id <= kImages; id += 2) (void)annotations::replace_annotations(*project, id, {box(label, 10)});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::vector<packages::PackageInfo> split(const fs::path& out) {
    std::vector<std::string> who;
    for (int i = 1; i <= kPackages; ++i) who.push_back("a" + std::to_string(i));
    packages::SplitOptions o{out.string(), who, "all", true, std::nullopt};
    return packages::split_into_packages(*project, o, nullptr, {}, {}).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void clear(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void BM_CpFloor(benchmark::State& state, const char* flags) {
  auto& f = fixture();
  auto out = f.root / "floor";
  for (auto _ : state) {
    auto r = run_and_wait({"cp", flags, (f.project->folder / "images").string(), out.string()},
                          std::chrono::minutes(10));
    if (!r || !*r || **r != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    clear(out);
    state.ResumeTiming();
  }
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One `cp -r` of the pictures, in ms; its copy is removed afterwards.
double time_cp_r(Fixture& f) {
  auto out = f.root / "anchor";
  clear(out);
  auto start = Clock::now();
  auto r = run_and_wait({"cp", "-r", (f.project->folder / "images").string(), out.string()}, std::chrono::minutes(10));
  double ms = ms_since(start);
  if (!r || !*r || **r != 0) {
    std::fprintf(stderr, "cp -r failed\n");
    std::abort();
  }
  clear(out);
  return ms;
}

void report_ratio(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor) {
  state.counters["cp_r_ms"] = median(anchor);
  state.counters["ratio"] = median(ours) / median(anchor);
}

void BM_Split(benchmark::State& state) {
  auto& f = fixture();
  auto out = f.root / "split";
  std::vector<double> ours, anchor;
  reset_peak_rss();
  for (auto _ : state) {
    anchor.push_back(time_cp_r(f));
    auto start = Clock::now();
    f.split(out);
    ours.push_back(ms_since(start));
    state.SetIterationTime(ours.back() / 1000);
    clear(out);
    f.project->lock().db.execute("DELETE FROM packages").value();
  }
  state.counters["peak_MiB"] = double(status_kib("VmHWM")) / 1024;
  report_ratio(state, ours, anchor);
}

void BM_Merge(benchmark::State& state) {
  auto& f = fixture();
  auto out = f.root / "merge";
  clear(out);
  auto made = f.split(out);
  std::vector<std::shared_ptr<state::Project>> opened;
  for (const auto& p : made) opened.push_back(images::load_project(p.dir).value());
  double x = 10;
  uint64_t updated = 0;
  std::vector<double> ours, anchor;
  reset_peak_rss();
  for (auto _ : state) {
    // One changed annotation on every image of every package, new for each round.
    x += 1;
    for (auto& pkg : opened) {
      auto [lock, db] = pkg->lock();
      auto label = db.query_value<int64_t>("SELECT id FROM labels LIMIT 1").value();
      auto ids = db.prepare("SELECT id FROM images").value();
      std::vector<int64_t> all;
      while (ids.step().value()) all.push_back(ids.col<int64_t>(0));
      for (auto id : all) must(annotations::replace_annotations_locked(db, id, {box(label, x)}), "change");
    }
    anchor.push_back(time_cp_r(f));
    updated = 0;
    auto start = Clock::now();
    for (const auto& p : made) updated += must(packages::merge_package_dir(*f.project, {p.dir, true, true}), "merge").updated;
    ours.push_back(ms_since(start));
    state.SetIterationTime(ours.back() / 1000);
  }
  state.counters["updated"] = double(updated);
  state.counters["peak_MiB"] = double(status_kib("VmHWM")) / 1024;
  report_ratio(state, ours, anchor);
}

}  // namespace

BENCHMARK_CAPTURE(BM_CpFloor, cp_al, "-al")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
