// Dataset export of 10,000 images with 100,000 shapes in each layout, linked and copied, next to
// `cp -al` and `cp -r` of the same image folder. The ratio to read: export time / cp time.
//   cmake --build <build> --target bench_dataset_export && <build>/bench_dataset_export
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "dataset_export/writer.hpp"
#include "support/process.hpp"

using namespace tagloom;
using namespace tagloom::dataset_export;
namespace fs = std::filesystem;

namespace {

// Times write_dataset in four formats, linking or copying the files, beside cp on the same source
// folder. One fixture, built on first use and shared by every benchmark, holds the source files
// and their in-memory descriptions. All benchmarks write to the same output folder and delete it
// after each pass with the clock paused, so they must run one at a time.
constexpr int kImages = 10000;
constexpr int kShapesPerImage = 10;

struct Fixture {
  fs::path root;
  std::vector<ExportImage> images;
  std::vector<std::string> classes = {"person", "car", "bicycle", "dog", "cat"};

  Fixture() {
    root = fs::temp_directory_path() / ("tagloom-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "src");
    // The content is 24 KiB of filler and not a decodable picture, so the image size is stated
    // below.
    std::string bytes(24 * 1024, '\0');
    for (int i = 0; i < kImages; ++i) {
      // The low and high bytes of the index make all 10,000 files differ: i = 300 gives 44 and 1.
      bytes[0] = static_cast<char>(i);
      bytes[1] = static_cast<char>(i >> 8);
      auto p = root / "src" / ("img_" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary) << bytes;
      ExportImage im;
      im.image_id = i + 1;
      im.source_path = p;
      im.file_name = p.filename().string();
      im.width = 1920;
      im.height = 1080;
      // Every fifth image goes to val: 2,000 there and 8,000 in train.
      im.split = i % 5 == 0 ? "val" : "train";
      im.tag_class = static_cast<uint32_t>(i % classes.size());
      for (int s = 0; s < kShapesPerImage; ++s) {
        // Ten consecutive values modulo five classes give each image two shapes of every class.
        uint32_t c = static_cast<uint32_t>((i + s) % classes.size());
        double x = 10.0 + s * 37.3, y = 20.0 + s * 11.7;
        // Shapes 4 and 9 become 40 by 30 rectangles written as flat x, y corners; the other eight
        // are boxes. Over all images that makes 20,000 polygons and 80,000 boxes.
        if (s % 5 == 4)
          im.polygons.push_back({c, {x, y, x + 40, y, x + 40, y + 30, x, y + 30}});
        else
          im.boxes.push_back({c, x, y, 55.5, 80.25});
      }
      images.push_back(std::move(im));
    }
  }
  ~Fixture() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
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

void BM_Export(benchmark::State& state, Format format, bool copy) {
  // Fetched before the loop, so the first benchmark to run does not count the writing of the
  // source files.
  auto& f = fixture();
  WriterSource source{format == Format::Cls ? "classify" : "segment", {}};
  auto out = f.root / "out";
  for (auto _ : state) {
    ExportOptions o;
    o.format = format;
    o.out_dir = out.string();
    o.copy_files = copy;
    auto r = write_dataset(source, o, f.classes, f.images, {});
    if (!r) state.SkipWithError(r.error().cause.c_str());
    state.PauseTiming();
    clear(out);
    state.ResumeTiming();
  }
  state.counters["images"] = kImages;
  state.counters["shapes"] = kImages * kShapesPerImage;
}

void BM_Cp(benchmark::State& state, const char* flags) {
  auto& f = fixture();
  auto out = f.root / "out";
  for (auto _ : state) {
    auto r = run_and_wait({"cp", flags, (f.root / "src").string(), out.string()}, std::chrono::minutes(10));
    // Covers a call that failed, one that gave no exit code, and a nonzero exit code.
    if (!r || !*r || **r != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    // Needed for correctness as well as space: if the target folder already exists, cp puts the
    // source inside it as out/src.
    clear(out);
    state.ResumeTiming();
  }
}

}  // namespace

// Wall time is reported because cp works in a child process, whose CPU time is not this process's
// own. The -al run makes hard links and is the yardstick for the link exports; -r copies the data,
// like the copy exports.
BENCHMARK_CAPTURE(BM_Cp, cp_al, "-al")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Cp, cp_r, "-r")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, yolo_link, Format::Yolo, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, yolo_copy, Format::Yolo, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, coco_link, Format::Coco, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, coco_copy, Format::Coco, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, voc_link, Format::Voc, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, voc_copy, Format::Voc, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, cls_link, Format::Cls, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, cls_copy, Format::Cls, true)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
