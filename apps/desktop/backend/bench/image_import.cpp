// Image import of generated 12-megapixel JPEGs (copy on) against b3sum plus vipsthumbnail doing
// the same hashing and thumbnails in a process pool, on all cores and on two; then list_images
// pages at the start and the end of a 100,000-image project.
//
// Needs the reference tools (bench only):  apt-get install -y b3sum libvips-tools
// Build and run (release, no sanitizers):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGLOOM_BUILD_SHELL=OFF
//   cmake --build build-bench -j4 --target bench_image_import
//   build-bench/bench_image_import [--count 1000] [--rounds 1] [--cache DIR] [--work DIR]
//                                  [--only generate|import|list]
// The pictures are cached in --cache (default /tmp/tagloom-bench-jpegs, ~2.5 MB each) and reused.
//
// Each measured run is a child process: our import through import_images_task (what the
// import_images command runs), or a pool driver with one worker per allowed core, each taking a
// small group of files at a time and running `b3sum --num-threads 1` and
// `vipsthumbnail -s 256` (VIPS_CONCURRENCY=1) on it. "2 cores" pins the child with taskset to the first two cores this run may use. Our peak is the child's VmHWM; the
// reference's is the sum of its live workers' VmRSS sampled every 5 ms (the largest single
// worker is shown too).
#include <sched.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "images/import.hpp"
#include "images/listing.hpp"
#include "images/project_dir.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

using namespace tagloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 4000, kHeight = 3000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_image_import: {}\n", what);
  std::exit(1);
}

fs::path picture_path(const fs::path& cache, uint32_t i) { return cache / fmt::format("photo_{:05}.jpg", i); }

std::vector<fs::path> picture_paths(const fs::path& cache, uint32_t count) {
  std::vector<fs::path> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(picture_path(cache, i));
  return v;
}

// A photo-like picture: smooth colour fields and waves that differ per seed, plus sensor-like
// noise, so every file's bytes differ and the JPEG size is that of a real camera picture.
std::string make_picture(uint32_t seed) {
  std::vector<uint8_t> px(size_t(kWidth) * kHeight * 3);
  uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  const double fx = 0.002 + (seed % 17) * 0.0007, fy = 0.003 + (seed % 13) * 0.0009;
  const double phase = (seed % 101) * 0.06;
  const int base_r = int(rnd() % 160), base_g = int(rnd() % 160), base_b = int(rnd() % 160);
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = px.data() + size_t(y) * kWidth * 3;
    for (uint32_t x = 0; x < kWidth; ++x) {
      double wave = std::sin(x * fx + phase) * std::cos(y * fy - phase);
      double ring = std::sin(std::hypot(double(x) - 2000, double(y) - 1500) * (0.01 + (seed % 7) * 0.003));
      uint64_t n = rnd();
      int noise_r = int(n & 15) - 8, noise_g = int((n >> 4) & 15) - 8, noise_b = int((n >> 8) & 15) - 8;
      auto clamp = [](double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); };
      row[3 * x] = clamp(base_r + 50 * wave + 30 * ring + x * 0.01 + noise_r);
      row[3 * x + 1] = clamp(base_g + 40 * ring - 30 * wave + y * 0.02 + noise_g);
      row[3 * x + 2] = clamp(base_b + 45 * wave * ring + 40 + noise_b);
    }
  }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(t, px.data(), int(kWidth), 0, int(kHeight), TJPF_RGB, &out, &size, TJSAMP_420, 92, 0) != 0)
    die(std::string("jpeg encoding failed: ") + tjGetErrorStr2(t));
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return bytes;
}

// Makes the pictures the cache lacks; written through a rename, so a cut-off run leaves none half-made.
void ensure_pictures(const fs::path& cache, uint32_t count) {
  fs::create_directories(cache);
  std::vector<uint32_t> missing;
  for (uint32_t i = 0; i < count; ++i)
    if (!fs::exists(picture_path(cache, i))) missing.push_back(i);
  if (missing.empty()) return;
  fmt::print("generating {} pictures of {}x{} in {} …\n", missing.size(), kWidth, kHeight, cache.string());
  std::fflush(stdout);
  auto t0 = Clock::now();
  std::atomic<size_t> next{0}, done{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w)
    pool.emplace_back([&] {
      for (size_t k; (k = next.fetch_add(1)) < missing.size();) {
        auto st = write_file_atomic(picture_path(cache, missing[k]), make_picture(missing[k]));
        if (!st) die("cannot write a picture: " + st.error().cause);
        size_t d = done.fetch_add(1) + 1;
        if (d % 100 == 0) fmt::print("  {} / {}\n", d, missing.size());
      }
    });
  for (auto& t : pool) t.join();
  fmt::print("generated in {:.1f} s\n", seconds_since(t0));
}

uint64_t total_bytes(const std::vector<fs::path>& files) {
  uint64_t n = 0;
  for (auto& f : files) n += fs::file_size(f);
  return n;
}

// Reads every file once so that both sides start from the page cache.
void warm_cache(const std::vector<fs::path>& files) {
  for (auto& f : files)
    if (!read_file(f)) die("cannot read " + f.string());
}

long status_kib(const std::string& status_path, std::string_view field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return 0;
}

// ---- child: our import ------------------------------------------------------------------------

int child_import(const fs::path& cache, uint32_t count, const fs::path& work) {
  auto files = picture_paths(cache, count);
  fs::create_directories(work);
  auto project = images::create_project_dir(work, "bench", "detect");
  if (!project) die("cannot create the project: " + project.error().cause);
  // The last progress event marks the end of the parallel scan; the rest is the database phase
  // with the copies.
  std::atomic<uint64_t> events{0};
  std::atomic<double> scan_secs{0};
  auto t0 = Clock::now();
  lib::HeadlessApp app([&](std::string_view, const json& p) {
    events.fetch_add(1);
    if (p["done"] == p["total"]) scan_secs = seconds_since(t0);
  });
  auto r = images::import_images_task(app, **project, files, true);
  double secs = seconds_since(t0);
  if (!r) die("import failed: " + r.error().cause);
  json out = json::object();
  out["seconds"] = secs;
  out["scan_seconds"] = scan_secs.load();
  out["peak_kib"] = status_kib("/proc/self/status", "VmHWM:");
  out["added"] = r->added;
  out["failed"] = r->failed.size();
  out["events"] = events.load();
  out["threads"] = tbb::this_task_arena::max_concurrency();
  fmt::print("{}\n", dump_json(out));
  return 0;
}

// ---- child: the reference pool ----------------------------------------------------------------

unsigned allowed_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return unsigned(CPU_COUNT(&set));
}

// The two-core runs stay inside the cores this run was given, so a caller's pinning holds.
std::string first_two_allowed_cpus() {
  cpu_set_t set;
  std::string out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0,1";
  for (int c = 0, found = 0; c < CPU_SETSIZE && found < 2; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (found++) out += ',';
    out += std::to_string(c);
  }
  return out;
}

int child_reference(const fs::path& cache, uint32_t count, const fs::path& work) {
  auto files = picture_paths(cache, count);
  fs::path thumbs = work / "thumbs";
  fs::create_directories(thumbs);
  const unsigned workers = allowed_cpus();

  std::mutex mu;
  std::set<pid_t> live;
  std::atomic<bool> running{true};
  long sampled_peak = 0;
  std::thread sampler([&] {
    while (running.load()) {
      std::vector<pid_t> pids;
      {
        std::lock_guard g(mu);
        pids.assign(live.begin(), live.end());
      }
      long sum = 0;
      for (pid_t p : pids) sum += status_kib(fmt::format("/proc/{}/status", p), "VmRSS:");
      sampled_peak = std::max(sampled_peak, sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto run = [&](ProcessBuilder b) {
    b.in = b.out = b.err = Stdio::Null;
    auto c = Child::spawn(b);
    if (!c) die("cannot start " + b.program + ": " + c.error().cause);
    {
      std::lock_guard g(mu);
      live.insert(c->pid());
    }
    auto st = c->wait();
    {
      std::lock_guard g(mu);
      live.erase(c->pid());
    }
    return st && st->success();
  };

  // Files go out in small groups, so each tool's start-up (about 0.3 s for vipsthumbnail) is paid
  // per group rather than per file, as with xargs -P; groups stay small enough to balance the load.
  const size_t group = std::clamp<size_t>(files.size() / (size_t(workers) * 4), 1, 25);
  std::atomic<size_t> next{0}, failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t k; (k = next.fetch_add(group)) < files.size();) {
        std::vector<std::string> names;
        for (size_t i = k; i < std::min(files.size(), k + group); ++i) names.push_back(files[i].string());
        std::vector<std::string> b3 = {"--num-threads", "1"};
        b3.insert(b3.end(), names.begin(), names.end());
        bool ok = run(ProcessBuilder("b3sum", b3));
        std::vector<std::string> va = names;
        for (const char* a : {"-s", "256", "-o"}) va.push_back(a);
        va.push_back((thumbs / "%s.jpg[Q=82]").string());
        ProcessBuilder vips("vipsthumbnail", va);
        vips.set_env("VIPS_CONCURRENCY", "1");
        ok = run(vips) && ok;
        if (!ok) failures.fetch_add(1);
      }
    });
  for (auto& t : pool) t.join();
  double secs = seconds_since(t0);
  running = false;
  sampler.join();

  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  size_t made = 0;
  for (auto& e : fs::directory_iterator(thumbs)) made += e.is_regular_file();
  json out = json::object();
  out["seconds"] = secs;
  out["peak_kib"] = sampled_peak;
  out["max_child_kib"] = long(u.ru_maxrss);
  out["thumbs"] = made;
  out["failed"] = failures.load();
  out["threads"] = workers;
  fmt::print("{}\n", dump_json(out));
  return 0;
}

// ---- parent ------------------------------------------------------------------------------------

struct RunResult {
  double seconds = 0;
  double peak_mib = 0;
  double max_child_mib = 0;
  double scan_seconds = 0;
  int64_t threads = 0;
};

RunResult run_child(const std::string& mode, bool two_cores, const fs::path& cache, uint32_t count,
                    const fs::path& work) {
  std::error_code ec;
  fs::remove_all(work, ec);
  ::sync();  // earlier copies are written back before the clock starts
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ProcessBuilder b =
      two_cores ? ProcessBuilder("taskset", {"-c", first_two_allowed_cpus(), self}) : ProcessBuilder(self);
  b.arg(mode).arg(cache.string()).arg(std::to_string(count)).arg(work.string());
  auto c = run_captured(b);
  if (!c) die("cannot start the child: " + c.error().cause);
  if (!c->status.success()) die(mode + " child failed (" + c->status.text() + "): " + c->err);
  std::string last = c->out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
  auto j = parse_json_strict(last);
  if (!j) die("unreadable child reply: " + c->out);
  if ((*j)["failed"].get<int64_t>() != 0) die(mode + ": files failed: " + last);
  if (mode == "--child-import" && (*j)["added"].get<uint32_t>() != count) die("not every file was added: " + last);
  if (mode == "--child-reference" && (*j)["thumbs"].get<uint32_t>() != count) die("thumbnails missing: " + last);
  fs::remove_all(work, ec);
  RunResult r;
  r.seconds = (*j)["seconds"].get<double>();
  r.peak_mib = (*j)["peak_kib"].get<double>() / 1024;
  if (j->contains("scan_seconds")) r.scan_seconds = (*j)["scan_seconds"].get<double>();
  if (j->contains("max_child_kib")) r.max_child_mib = (*j)["max_child_kib"].get<double>() / 1024;
  r.threads = (*j)["threads"].get<int64_t>();
  return r;
}

void import_section(const fs::path& cache, uint32_t count, const fs::path& work, int rounds) {
  ensure_pictures(cache, count);
  auto files = picture_paths(cache, count);
  fmt::print("{} files, {:.0f} MiB in all; warming the page cache …\n", count, total_bytes(files) / 1048576.0);
  warm_cache(files);
  fmt::print("\n| cores | side | threads | seconds | of which scan | files/s | peak MiB | largest process MiB |\n");
  fmt::print("|---|---|---|---|---|---|---|---|\n");
  struct Pair {
    RunResult ours, ref;
  };
  std::vector<std::pair<std::string, Pair>> rows;
  for (bool two : {false, true}) {
    std::string label = two ? "2" : std::to_string(allowed_cpus());
    Pair p;
    // The quickest of the rounds for the time, the largest peak seen.
    auto keep = [](RunResult& best, const RunResult& r, int round) {
      double peak = std::max(best.peak_mib, r.peak_mib), largest = std::max(best.max_child_mib, r.max_child_mib);
      if (round == 0 || r.seconds < best.seconds) best = r;
      best.peak_mib = peak;
      best.max_child_mib = largest;
    };
    for (int round = 0; round < rounds; ++round) {
      keep(p.ref, run_child("--child-reference", two, cache, count, work), round);
      keep(p.ours, run_child("--child-import", two, cache, count, work), round);
    }
    fmt::print("| {} | reference | {} | {:.2f} | – | {:.1f} | {:.0f} | {:.0f} |\n", label, p.ref.threads,
               p.ref.seconds, count / p.ref.seconds, p.ref.peak_mib, p.ref.max_child_mib);
    fmt::print("| {} | ours | {} | {:.2f} | {:.2f} | {:.1f} | {:.0f} | {:.0f} |\n", label, p.ours.threads,
               p.ours.seconds, p.ours.scan_seconds, count / p.ours.seconds, p.ours.peak_mib, p.ours.peak_mib);
    std::fflush(stdout);
    rows.emplace_back(label, p);
  }
  fmt::print("\n| cores | files/s ours / reference | peak MiB ours / reference |\n|---|---|---|\n");
  for (auto& [label, p] : rows)
    fmt::print("| {} | {:.2f} | {:.2f} |\n", label, p.ref.seconds / p.ours.seconds, p.ours.peak_mib / p.ref.peak_mib);
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1000;
}

void list_section(const fs::path& work) {
  constexpr int kRows = 100000, kCalls = 50;
  constexpr uint32_t kPage = 120;  // the data page's page size
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  auto project = images::create_project_dir(work, "list", "detect");
  if (!project) die("cannot create the project: " + project.error().cause);
  auto st = (*project)->db.exec_batch(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
      "  INSERT INTO images (path, width, height, hash, created_at, batch, status)"
      "  SELECT 'images/photo_' || i || '.jpg', 4000, 3000, printf('%032x', i), 1700000000, 1,"
      "         CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'labeled' WHEN 2 THEN 'reviewed' ELSE 'skipped' END"
      "  FROM n;"
      "COMMIT;");
  if (!st) die("cannot fill the project: " + st.error().cause);
  struct Case {
    const char* name;
    std::optional<std::string> status;
    uint32_t offset;
  };
  const Case cases[] = {
      {"all, offset 0", std::nullopt, 0},
      {"all, offset 99000", std::nullopt, 99000},
      {"labeled, offset 0", "labeled", 0},
      {"labeled, offset 24000", "labeled", 24000},
  };
  fmt::print("\nlist_images on {} rows, {} per page, median of {} calls\n\n| case | ms | items |\n|---|---|---|\n",
             kRows, kPage, kCalls);
  for (const auto& c : cases) {
    std::vector<double> times;
    size_t items = 0;
    for (int k = 0; k < kCalls; ++k) {
      auto t0 = Clock::now();
      auto r = images::list_images(**project, c.status, c.offset, kPage);
      times.push_back(seconds_since(t0));
      if (!r) die("list_images failed: " + r.error().cause);
      items = (*r)["items"].size();
    }
    fmt::print("| {} | {:.3f} | {} |\n", c.name, median_ms(times), items);
  }
  project->reset();
  fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && (args[0] == "--child-import" || args[0] == "--child-reference")) {
    uint32_t count = uint32_t(std::stoul(args[2]));
    return args[0] == "--child-import" ? child_import(args[1], count, args[3]) : child_reference(args[1], count, args[3]);
  }
  uint32_t count = 1000;
  fs::path cache = "/tmp/tagloom-bench-jpegs";
  fs::path work = fs::temp_directory_path() / ("tagloom-bench-import-" + std::to_string(::getpid()));
  std::string only;
  int rounds = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die("missing value after " + args[i]);
      return args[++i];
    };
    if (args[i] == "--count") count = uint32_t(std::stoul(value()));
    else if (args[i] == "--cache") cache = value();
    else if (args[i] == "--work") work = value();
    else if (args[i] == "--only") only = value();
    else if (args[i] == "--rounds") rounds = std::max(1, std::stoi(value()));
    else die("unknown argument " + args[i] + " (--count N, --rounds R, --cache DIR, --work DIR, --only generate|import|list)");
  }
  if (count == 0) die("--count must be at least 1");
  if (only == "generate") ensure_pictures(cache, count);
  if (only.empty() || only == "import") import_section(cache, count, work, rounds);
  if (only.empty() || only == "list") list_section(work);
  return 0;
}
