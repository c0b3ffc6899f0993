// Dataset import against a plain image import of the same pictures, for a YOLO layout of
// 10,000 images with 100,000 boxes and a COCO file of 5,000 images with 36,000 annotations.
// Peak resident memory of the process is reported as a counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>

#include "../tests/image_fixtures.hpp"
#include "dataset_import/merge.hpp"
#include "images/import.hpp"
#include "images/project_dir.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

// A temporary folder removed with the object.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tagloom-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so it needs a writable buffer, and
    // the path can be taken only afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& s) const { return path / s; }
};

void picture(const fs::path& p, uint32_t seed) {
  const uint32_t w = 64, h = 48;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  // The pattern repeats for seeds 251 apart, so seeds 0 and 251 would start from equal pixels
  // without the seed bytes written next.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 13 + seed * 7) % 251);
  for (int b = 0; b < 4; ++b) px[b] = uint8_t(seed >> (8 * b));  // makes every picture's content unique
  testkit::write_file(p, testkit::jpeg_bytes(px, w, h, 3, 80));
}

// Builds both dataset trees and keeps the list of their pictures, so that the plain import reads
// exactly the files the dataset import finds.
struct Datasets {
  TempDir root;
  fs::path yolo, coco;
  std::vector<fs::path> yolo_images, coco_images;

  Datasets() {
    yolo = root / "yolo";
    fs::create_directories(yolo / "images/train");
    fs::create_directories(yolo / "labels/train");
    std::ofstream(yolo / "data.yaml") << "names: [a, b, c, d, e]\n";
    for (uint32_t i = 0; i < 10000; ++i) {
      auto name = "img" + std::to_string(i);
      auto img = yolo / "images/train" / (name + ".jpg");
      picture(img, i);
      yolo_images.push_back(img);
      std::ofstream label(yolo / "labels/train" / (name + ".txt"));
      // Each line is class, centre x, centre y, width and height as fractions of the image. For b
      // = 7 it reads "2 0.3 0.5 0.17 0.2". The class stays within the five names above, and every
      // box lies inside the picture.
      for (int b = 0; b < 10; ++b) label << (b % 5) << " 0." << (2 + b % 6) << " 0.5 0.1" << b << " 0.2\n";
    }
    coco = root / "coco";
    fs::create_directories(coco / "val2017");
    std::string out = R"({"categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}], "images": [)";
    for (uint32_t i = 0; i < 5000; ++i) {
      auto name = std::to_string(i) + ".jpg";
      // Seeds from 100000 up do not overlap the 0 to 9999 used for the YOLO pictures.
      picture(coco / "val2017" / name, 100000 + i);
      coco_images.push_back(coco / "val2017" / name);
      out += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(i) + R"(, "file_name": ")" + name + R"("})";
    }
    out += R"(], "annotations": [)";
    // Images 0 to 999 get eight annotations and the rest seven. Every third one has a polygon
    // besides its box. For example, a = 5003 belongs to image 3, category 2, with a box only.
    for (uint32_t a = 0; a < 36000; ++a) {
      out += (a ? "," : "") + std::string(R"({"id": )") + std::to_string(a) + R"(, "image_id": )" +
             std::to_string(a % 5000) + R"(, "category_id": )" + std::to_string(1 + a % 2) +
             (a % 3 ? R"(, "bbox": [4, 4, 20, 16]})" : R"(, "segmentation": [[2, 2, 30, 2, 30, 30, 2, 30]], "bbox": [2, 2, 28, 28]})");
    }
    out += "]}";
    std::ofstream(coco / "instances_val2017.json") << out;
  }
};

Datasets& datasets() {
  static Datasets d;
  return d;
}

long peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux reports this value in KiB, so the result is in MiB.
  return u.ru_maxrss / 1024;
}

template <class F>
void run(benchmark::State& st, F&& body) {
  // Generates the 15,000 pictures before the loop on first use; otherwise the first benchmark
  // would be charged for them.
  datasets();
  for (auto _ : st) {
    st.PauseTiming();
    // Every pass imports into a new, empty project. The folder is declared before the project, so
    // on the early return the project is destroyed first.
    TempDir dir;
    auto project = images::create_project_dir(dir.path, "p", "segment");
    if (!project) {
      st.SkipWithError(project.error().cause.c_str());
      return;
    }
    st.ResumeTiming();
    if (!body(**project)) st.SkipWithError("import failed");
    st.PauseTiming();
    // Lets go of the project with the clock stopped, and before dir's destructor removes the
    // folder it lives in.
    project->reset();
    st.ResumeTiming();
  }
  // The peak belongs to the whole process and never falls, so it includes generating the datasets
  // and the benchmarks run earlier.
  st.counters["peak_rss_mb"] = double(peak_rss_mb());
}

void BM_YoloDatasetImport(benchmark::State& st) {
  run(st, [](state::Project& p) { return bool(dataset_import::import_dataset_folder(p, datasets().yolo, {})); });
}
void BM_YoloPlainImages(benchmark::State& st) {
  run(st, [](state::Project& p) { return bool(images::add_image_batch(p, datasets().yolo_images, true, {})); });
}
void BM_CocoDatasetImport(benchmark::State& st) {
  run(st, [](state::Project& p) { return bool(dataset_import::import_dataset_folder(p, datasets().coco, {})); });
}
void BM_CocoPlainImages(benchmark::State& st) {
  run(st, [](state::Project& p) { return bool(images::add_image_batch(p, datasets().coco_images, true, {})); });
}

}  // namespace

// One iteration each, as a pass handles thousands of files. The plain import of each set is
// registered ahead of its dataset import, so a higher peak in the second shows memory needed
// beyond the first.
BENCHMARK(BM_YoloPlainImages)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_YoloDatasetImport)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CocoPlainImages)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CocoDatasetImport)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
