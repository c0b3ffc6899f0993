// The delivery report of a large run through tagloom-harness: 10,000 per-class rows, 10,000 error
// entries (8 thumbnails shown), a 200 x 200 confusion matrix, 1,000 metrics lines, a 101-point
// threshold curve and a 50 MB log.txt. The floor: a plain template fill of the same inputs in
// Python (json.load, html.escape, str.join, one write), timed inside the script, in the same run.
//   cmake --build <build> --target bench_delivery_report tagloom-harness && <build>/bench_delivery_report
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/harness_client.hpp"
#include "../tests/image_fixtures.hpp"
#include "support/db.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 10000;
constexpr int kClasses = 200;
constexpr int kMetrics = 1000;
constexpr int kCurve = 101;
constexpr size_t kLogBytes = 50u << 20;
constexpr int kRepeats = 5;

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. With
// five samples it returns index 2, the true middle; an even count would give the upper of the two
// middle values. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Replaces the whole file, which is how the log is later cut from 50 MB to nothing. The temporary
// stream closes at the end of its statement, so the bytes have left this process's buffer before
// the harness or the script reads the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main() {
  testkit::TempDir tmp;
  testkit::Harness h(tmp / "home");
  fs::path folder = h.ok("create_project", {{"parent", tmp.path().string()}, {"name", "bench"}, {"task", "detect"}})["path"]
                        .get<std::string>();
  json paths = json::array();
  // Widths run from 640 to 752 in steps of 16, so no two pictures are the same.
  for (int i = 0; i < 8; ++i) {
    auto p = tmp / ("pic" + std::to_string(i) + ".jpg");
    write(p, testkit::jpeg_bytes(testkit::quadrants(640 + 16 * i, 480, 3), 640 + 16 * i, 480));
    paths.push_back(p.string());
  }
  h.ok("import_images", {{"paths", paths}, {"copy", true}});
  json classes = json::array();
  for (int c = 0; c < kClasses; ++c) {
    // The angle brackets force the report to escape every class name.
    classes.push_back("class <" + std::to_string(c) + ">");
    h.ok("add_label", {{"name", classes.back()}, {"color", "#3d8bfd"}});
  }

  // The run is written straight into the project's database over a second connection, next to the
  // harness, so no training is needed to get a finished one.
  auto db = support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate).value();
  json config = {{"model", "yolox_s"}, {"epochs", kMetrics}, {"imgSize", 640}, {"batch", 16}, {"lr", 0.01},
                 {"images", {{"train", 8000}, {"val", 1000}, {"test", 1000}}}};
  (void)db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                   "VALUES ('big', 'torchvision', 'detect', 'done', ?1, 1766000000)",
                   dump_json(config));
  // Must be read before any other insert on this connection; both export loops address the run by
  // this id.
  int64_t run = db.last_insert_rowid();
  std::vector<int64_t> ids;
  {
    // The inner scope ends the statement, and with it the read on the database, before the harness
    // is called again.
    auto q = db.prepare("SELECT id FROM images ORDER BY id").value();
    while (q.step().value()) ids.push_back(q.col<int64_t>(0));
  }
  fs::path dir = folder / "runs" / "big";
  std::string metrics;
  // Epochs count from 1 while the values use i from 0: the last line has epoch 1000, map50 0.999,
  // loss 1.004 and time 3500.
  for (int i = 0; i < kMetrics; ++i)
    metrics += dump_json(json{{"epoch", i + 1}, {"map50", i / 1000.0}, {"map", i / 2000.0}, {"loss", 5.0 - i / 250.0},
                              {"time", 3.5 * (i + 1)}}) +
               "\n";
  write(dir / "metrics.jsonl", metrics);
  json per_class = json::array(), errors = json::array(), curve = json::array(), confusion = json::array();
  for (int i = 0; i < kRows; ++i) {
    // % and / bind equally and group from the left, so the remainder is taken first. Row 75 gets
    // precision 0.5 + 25 / 100 = 0.75 and recall 0.25 + 5 / 100 = 0.30.
    per_class.push_back({{"index", i}, {"name", "class <" + std::to_string(i) + "> & co"}, {"gt", 100 + i},
                         {"precision", 0.5 + i % 50 / 100.0}, {"recall", 0.25 + i % 70 / 100.0}, {"ap50", i % 97 / 97.0}});
    // The first 8 entries name imported images. The rest are moved up by 1,000,000 to ids that no
    // image has, so they add table rows but no further thumbnails.
    errors.push_back({{"imageId", ids[i % ids.size()] + (i < 8 ? 0 : 1000000)}, {"missed", i % 3}});
  }
  for (int i = 0; i < kCurve; ++i)
    curve.push_back({{"conf", i / 100.0}, {"precision", 0.3 + i / 150.0}, {"recall", 1 - i / 101.0}, {"f1", 0.6}});
  for (int r = 0; r < kClasses; ++r) {
    json row = json::array();
    // The diagonal holds 50 to 249 and the other cells 0 to 4; row 2, column 3 gives 17 % 5 = 2.
    for (int c = 0; c < kClasses; ++c) row.push_back(r == c ? 50 + r : (r * 7 + c) % 5);
    confusion.push_back(row);
  }
  json split = {{"images", 1000}, {"map50", 0.8}, {"map", 0.5}, {"precision", 0.85}, {"recall", 0.7},
                {"perClass", per_class}, {"confusion", confusion},
                {"thresholds", {{"best", {{"conf", 0.35}, {"precision", 0.8}, {"recall", 0.7}}}, {"curve", curve}}},
                {"errors", errors}};
  write(dir / "eval.json", dump_json(json{{"splits", {{"test", split}}}, {"classes", classes}, {"bestEpoch", 900}}));
  write(dir / "fptest.json", R"({"source":"night.mp4","seconds":3600,"conf":0.5,"alarms":12,"perHour":12.0,"perClass":{"person":12}})");
  {
    std::string line = "epoch 1/1000 iter 10/100 loss 1.2345 lr 0.01 eta 00:10:00 ..................\n";
    std::string log;
    // The loop may overshoot the limit by less than one line, so the extra line of room avoids a
    // reallocation.
    log.reserve(kLogBytes + line.size());
    while (log.size() < kLogBytes) log += line;
    write(dir / "log.txt", log);
  }
  h.ok("open_project", {{"path", folder.string()}});

  auto target = tmp / "out" / "report.html";
  h.ok("export_report", {{"runId", run}, {"path", target.string()}});  // makes the 8 thumbnails
  std::vector<double> ours;
  // Thumbnails exist by now, so these repeats time the report and not the image decoding.
  for (int i = 0; i < kRepeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    h.ok("export_report", {{"runId", run}, {"path", target.string()}});
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Taken here because the next loop overwrites the same target.
  auto size = fs::file_size(target);
  // The same run with an empty log: the log's size must not show in the time.
  write(dir / "log.txt", "");
  std::vector<double> no_log;
  for (int i = 0; i < kRepeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    h.ok("export_report", {{"runId", run}, {"path", target.string()}});
    no_log.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  // The same inputs for the Python fill: what the back end reads from the database, as a file.
  json thumbs = json::array();
  // Relies on the exports above having filled the thumbnail cache.
  for (auto& e : fs::directory_iterator(folder / ".cache" / "thumbs")) thumbs.push_back(e.path().string());
  json labels = json::array();
  for (auto& c : classes) labels.push_back({{"name", c}, {"color", "#3d8bfd"}, {"count", 0}});
  write(tmp / "inputs.json", dump_json(json{{"project", "bench"}, {"run", "big"}, {"config", config},
                                            {"labels", labels}, {"thumbs", thumbs}, {"dir", dir.string()},
                                            {"out", (tmp / "python.html").string()}}));
  fs::path script = fs::path(TAGLOOM_SOURCE_DIR) / "apps/desktop/backend/bench/delivery_report_fill.py";
  std::vector<double> python;
  for (int i = 0; i < kRepeats; ++i) {
    std::string cmd = "python3 '" + script.string() + "' '" + (tmp / "inputs.json").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    // The script's first output line is its own time in milliseconds, so interpreter start is left
    // out of the figure. No output ends the benchmark with exit code 1.
    if (!p || !std::fgets(buf, sizeof buf, p)) return 1;
    ::pclose(p);
    python.push_back(std::atof(buf));
  }
  std::printf("export_report (harness, median of %d): %.1f ms (%.1f .. %.1f), %zu bytes\n", kRepeats, median(ours),
              *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
              static_cast<size_t>(size));
  std::printf("python fill (median of %d):            %.1f ms (%.1f .. %.1f), %zu bytes\n", kRepeats, median(python),
              *std::min_element(python.begin(), python.end()), *std::max_element(python.begin(), python.end()),
              static_cast<size_t>(fs::file_size(tmp / "python.html")));
  std::printf("export_report, empty log.txt:         %.1f ms\n", median(no_log));
  // Below 1 means the export beat the script: 150 ms against 200 ms prints 0.75. The targets are
  // only printed, and missing them does not change the exit code.
  std::printf("ratio ours / python: %.2f; targets: <= 1 and < 300 ms\n", median(ours) / median(python));
  return 0;
}
