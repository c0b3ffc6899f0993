// Pre-labelling at scale: `run_prelabel_all` over 10,000 "todo" image rows of a detection project,
// with a predictor child that answers at once (one "pred" with three boxes per image).
//   - images per second, and the wall time split into our side (request building, parsing,
//     conversion, transactions) and the time blocked on the child's output, with the child's CPU;
//   - storing the same predictions with one commit per request of 16 against one per image;
//   - one "sam" round trip through the predictor.
// The child is a small Python loop in place of the interpreter, so that what is timed is ours.
// TAGLOOM_BENCH_IMAGES overrides the image count (default 10000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "annotations/store.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/db.hpp"
#include "training/predictor.hpp"
#include "training/prelabel.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

// Read anew on each call. The fixture's row count and the store loops both depend on it, so the
// variable must not change while the program runs.
size_t image_count() {
  const char* v = std::getenv("TAGLOOM_BENCH_IMAGES");
  return v ? size_t(std::strtoull(v, nullptr, 10)) : 10000;
}

// Each request is one JSON line and each reply a group of lines, ended by "done" when the command
// is known. The reply is joined, written once and flushed, because a reply left in the buffer
// would keep the parent waiting. The "#!" must be the very first bytes, so nothing may come
// between the opening parenthesis and it; -S skips Python's site setup for a quicker start.
constexpr const char* kChild = R"(#!/usr/bin/python3 -S
import json, sys
out = sys.stdout.buffer
for raw in sys.stdin.buffer:
    req = json.loads(raw)
    cmd = req.get("cmd")
    if cmd == "quit":
        break
    parts = []
    if cmd == "predict":
        for img in req["images"]:
            parts.append(b'{"type":"pred","id":%d,"boxes":[[10.5,20.25,30,40,0,0.91],[100,120,64,48,1,0.77],[300,200,80,90.5,2,0.6]]}\n' % img["id"])
        parts.append(b'{"type":"done","classes":["car","person","bike"]}\n')
    elif cmd == "sam":
        parts.append(b'{"type":"sam","points":[120,80,200,80,210,160,118,170,100,120],"box":[100,80,110,90],"score":0.93}\n{"type":"done"}\n')
    else:
        parts.append(b'{"type":"error","msg":"unknown"}\n')
    out.write(b"".join(parts))
    out.flush()
)";

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The kernel adds a child's time here only once the child has ended and been waited for, so a
// predictor that still runs counts as nothing. 1 s and 250,000 us give 1250 ms.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The peak is never reset in this program, so it covers the fixture and whatever benchmarks ran
// before, not one benchmark alone.
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("tagloom_bench_prelabel_" + std::to_string(::getpid()));
  std::shared_ptr<state::Project> project;
  runtime::Runtime rt;
  training::Predictor predictor;
  lib::HeadlessApp app;
  int64_t run_id = 0;

  Fixture() {
    // Process ids are reused, so a folder left by a run that was killed could carry this name.
    fs::remove_all(dir);
    fs::create_directories(dir / "projects");
    rt.roaming_dir = dir / "roaming";
    rt.local_dir = dir / "local";
    rt.worker_dir = dir / "worker";
    // The script takes the place of the Python interpreter in the runtime's own layout, so the
    // predictor starts it by its usual route.
    auto py = rt.local_dir / "env/bin/python";
    fs::create_directories(py.parent_path());
    std::ofstream(py) << kChild;
    // It is started as a program, so it needs the execute bit; a newly written file does not have
    // it.
    fs::permissions(py, fs::perms::owner_all);
    auto p = images::create_project_dir(dir / "projects", "p", "detect");
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
    auto& db = project->db;
    // One transaction for all the rows: outside one, SQLite would commit each insert by itself and
    // the setup would take far longer.
    auto tx = support::Transaction::begin(db).value();
    // The table is new, so the rows get the ids 1 to n, which the store benchmarks count through.
    // No picture files are written; the child answers from the ids alone.
    for (size_t i = 0; i < image_count(); ++i)
      db.execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, 640, 480, ?1, 'todo', 0)",
                 "images/" + std::to_string(i) + ".jpg")
          .value();
    db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
               "VALUES ('r', 'ultralytics', 'detect', 'done', '{}', 0)")
        .value();
    // Must be read right after the insert into runs, since the next insert on this connection
    // would replace it.
    run_id = db.last_insert_rowid();
    tx.commit().value();
    fs::create_directories(project->folder / "runs/r");
    // One byte is enough, as the child never opens the weights.
    std::ofstream(project->folder / "runs/r/best.pt") << "w";
  }
  ~Fixture() {
    // The child's own script lies in the folder, so the child is stopped before the folder is
    // deleted.
    training::stop_predictor(predictor);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void clear_model_rows() { project->db.execute("DELETE FROM annotations").value(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PrelabelAll(benchmark::State& state) {
  auto& f = fixture();
  double wall = 0, wait = 0, child = 0;
  uint64_t images = 0, rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_model_rows();
    // Stopping comes before the CPU baseline is read. A child left from earlier is reaped here, so
    // its time falls into the baseline and not into this iteration. It also means that each timed
    // run starts its own child.
    training::stop_predictor(f.predictor);
    double child0 = children_cpu_ms();
    // The counter runs on for the predictor's whole life, so only the difference across the run
    // counts.
    uint64_t wait0 = f.predictor.read_wait_ns;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto sum = training::run_prelabel_all(f.app, *f.project, f.rt, f.predictor, f.run_id, 0.25);
    wall += ms_since(t0);
    state.PauseTiming();
    if (!sum) throw std::runtime_error(format_error(sum.error()));
    images += sum->images;
    rows += sum->boxes;
    wait += (f.predictor.read_wait_ns - wait0) / 1e6;
    training::stop_predictor(f.predictor);  // reaped: its CPU time is now counted
    child += children_cpu_ms() - child0;
    state.ResumeTiming();
  }
  const double n = double(images);
  state.counters["images"] = double(images) / state.iterations();
  state.counters["rows"] = double(rows) / state.iterations();
  // With 30,000 images in 15,000 ms, of which 6,000 ms were spent waiting, this is 2000 images per
  // second; our share is 9,000 / 30,000 = 0.3 ms per image, or about 3333 images per second.
  state.counters["images_per_s"] = n / (wall / 1e3);
  state.counters["our_ms_per_image"] = (wall - wait) / n;
  state.counters["our_images_per_s"] = n / ((wall - wait) / 1e3);
  state.counters["wait_ms"] = wait / state.iterations();
  state.counters["child_cpu_ms"] = child / state.iterations();
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_PrelabelAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The rows one request of 16 gives, stored with one commit per request or one per image.
std::vector<annotations::Annotation> three_boxes() {
  std::vector<annotations::Annotation> out;
  for (int i = 0; i < 3; ++i) {
    annotations::Annotation a;
    a.label_id = 1;
    a.type = "bbox";
    a.data = json::array({10.5 + i, 20.25, 30.0, 40.0});
    a.score = 0.9;
    a.source = "model";
    out.push_back(std::move(a));
  }
  return out;
}

void BM_StoreOneCommitPerRequest(benchmark::State& state) {
  auto& f = fixture();
  auto rows = three_boxes();
  const int64_t n = int64_t(image_count());
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_model_rows();
    state.ResumeTiming();
    // 10,000 images make 625 commits here against 10,000 in the other benchmark. The inner check
    // on n shortens the last group: with 20 images the groups are 1 to 16 and 17 to 20.
    for (int64_t start = 1; start <= n; start += 16) {
      // The lock lives to the end of the loop body, so it covers the whole transaction, as the
      // _locked call needs. The transaction is declared after it and so is destroyed first.
      auto [lock, db] = f.project->lock();
      auto tx = support::Transaction::begin(db).value();
      for (int64_t id = start; id < start + 16 && id <= n; ++id)
        annotations::replace_model_annotations_locked(db, id, rows).value();
      tx.commit().value();
    }
  }
  // The two flags turn the count into seconds per image: three iterations of 10,000 images in 6 s
  // give 0.0002 s.
  state.counters["per_image"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_StoreOneCommitPerRequest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreOneCommitPerImage(benchmark::State& state) {
  auto& f = fixture();
  auto rows = three_boxes();
  const int64_t n = int64_t(image_count());
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_model_rows();
    state.ResumeTiming();
    // The same rows and ids as above, through the call that takes the project itself, so the
    // difference is the cost of locking and committing for each image.
    for (int64_t id = 1; id <= n; ++id) annotations::replace_model_annotations(*f.project, id, rows).value();
  }
  state.counters["per_image"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_StoreOneCommitPerImage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SamRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  sorted_json req;
  req["cmd"] = "sam";
  req["path"] = (f.project->folder / "images/1.jpg").string();
  req["points"] = sorted_json::parse("[[120.5, 96, 1], [300, 200, 0]]");
  req["box"] = nullptr;
  // Started outside the timing.
  training::send_predictor_request(f.predictor, f.rt, req, {}).value();
  uint64_t wait0 = f.predictor.read_wait_ns;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    json kept;
    // kept is new in each round, so a null after the call means that no message was handed on.
    auto done = training::send_predictor_request(f.predictor, f.rt, req, [&](const json& m) { kept = m; });
    if (!done || kept.is_null()) throw std::runtime_error("no sam answer");
    benchmark::DoNotOptimize(kept);
  }
  double wall = ms_since(t0), wait = (f.predictor.read_wait_ns - wait0) / 1e6;
  // Milliseconds to microseconds per round: 400 ms in all with 300 ms of waiting over 2000 rounds
  // leaves 50 us for our side.
  state.counters["our_us"] = (wall - wait) * 1e3 / state.iterations();
  state.counters["wait_us"] = wait * 1e3 / state.iterations();
}
BENCHMARK(BM_SamRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
