// The editor saves an image's whole list about every 400 ms while the user draws; a save and the
// label list must stay well inside that rhythm.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "images/project_dir.hpp"
#include "images/project_info.hpp"

using namespace tagloom;

namespace {

// Times three calls on a project's database: replacing one image's annotation list, reading the
// labels and counting images by status. Each benchmark function builds its own throwaway project
// in the temporary folder, fills the tables before the timed loop, and then repeats a single call
// inside it. The rows it inserts refer to each other by ids counted from 1, so the filling relies
// on a newly created, empty project. The project object is released before its folder is deleted.
struct BenchProject {
  std::filesystem::path root;
  std::shared_ptr<state::Project> project;
  explicit BenchProject(const std::string& tag) {
    root = std::filesystem::temp_directory_path() / ("tagloom-bench-" + tag + "-" + std::to_string(::getpid()));
    // The process id keeps parallel runs apart. A folder left by an earlier process with the same
    // id is removed first, so the project starts empty.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    auto p = images::create_project_dir(root, "bench", "segment");
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
  }
  ~BenchProject() {
    project.reset();
    std::filesystem::remove_all(root);
  }
};

void BM_SaveAnnotations(benchmark::State& state) {
  BenchProject b("save");
  auto& db = b.project->db;
  (void)db.execute("INSERT INTO images (path, width, height, hash, created_at) VALUES ('a', 4000, 3000, 'h', 0)");
  std::vector<annotations::Annotation> list;
  // 400 boxes and the 100 polygons below make a list of 500 annotations, all saved by one call.
  for (int i = 0; i < 400; ++i) {
    annotations::Annotation a;
    a.type = "bbox";
    a.data = json::array({i, i, 50, 40});
    list.push_back(a);
  }
  for (int i = 0; i < 100; ++i) {
    annotations::Annotation a;
    a.type = "polygon";
    a.data = json::array();
    for (int k = 0; k < 200; ++k) {
      // 200 steps of 0.0314 come to 6.28 radians, just about a full circle. The points are stored
      // flat as x, y, so each polygon holds 400 numbers, all between 500 and 1500 and so inside
      // the 4000 by 3000 image.
      a.data.push_back(1000 + 500 * std::cos(k * 0.0314));
      a.data.push_back(1000 + 500 * std::sin(k * 0.0314));
    }
    list.push_back(a);
  }
  for (auto _ : state) {
    auto r = annotations::replace_annotations(*b.project, 1, list);
    if (!r) state.SkipWithError(r.error().cause.c_str());
  }
}
BENCHMARK(BM_SaveAnnotations)->Unit(benchmark::kMillisecond);

void BM_ListLabels(benchmark::State& state) {
  BenchProject b("labels");
  // The batch is one transaction: 1,000 images, 100 labels and 1,000,000 annotations. Each image
  // gets 1,000 annotations and each label 10,000; i = 1234, for example, goes to image 235 and
  // label 35.
  auto& db = b.project->db;
  (void)db.exec_batch(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
      "  INSERT INTO images (path, width, height, hash, created_at) SELECT 'img' || i, 100, 100, 'h', 0 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
      "  INSERT INTO labels (name, color, sort) SELECT 'label' || i, '#000', i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
      "  INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at)"
      "  SELECT i % 1000 + 1, i % 100 + 1, 'bbox', '[1,1,5,5]', 0, 0 FROM n;"
      "COMMIT;");
  for (auto _ : state) {
    auto r = annotations::read_labels(*b.project);
    // Exactly 100 labels were inserted, so any other count fails the benchmark, and a failed or
    // empty fill is not timed as a fast read.
    if (!r || r->size() != 100) state.SkipWithError("read_labels failed");
  }
}
BENCHMARK(BM_ListLabels)->Unit(benchmark::kMillisecond);

// The editor also reloads the project's counts by status after a save.
void BM_ProjectStats(benchmark::State& state) {
  BenchProject b("stats");
  // 100,000 images are spread evenly over four statuses, 25,000 each; i = 6 gives 6 % 4 = 2,
  // 'reviewed'. The million annotations put ten on each image, with no label.
  auto& db = b.project->db;
  (void)db.exec_batch(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
      "  INSERT INTO images (path, width, height, hash, status, created_at)"
      "  SELECT 'img' || i, 100, 100, 'h', CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'labeled'"
      "  WHEN 2 THEN 'reviewed' ELSE 'skipped' END, 0 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
      "  INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at)"
      "  SELECT i % 100000 + 1, NULL, 'bbox', '[1,1,5,5]', 0, 0 FROM n;"
      "COMMIT;");
  for (auto _ : state) {
    auto r = images::count_images_by_status(*b.project);
    if (!r) state.SkipWithError(r.error().cause.c_str());
  }
}
BENCHMARK(BM_ProjectStats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
