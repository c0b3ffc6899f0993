// BLAKE3 of a 1 GB file on one thread: our hasher on each path this processor supports, against
// `b3sum --num-threads 1` on the same file in the same run, rounds interleaved so both sides see
// the same load. "mapped" maps the file (shared, as b3sum does) and hashes it in one update; "read"
// streams it through a 1 MiB buffer instead. Every digest is checked against b3sum's.
//
// Needs the reference tool (bench only):  apt-get install -y b3sum
// Build and run (release, no sanitizers):
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGLOOM_TEST_BUILD=ON
//   cmake --build build/release -j3 --target bench_blake3_file
//   build/release/bench_blake3_file [--file PATH] [--rounds 5] [--scalar]
// The file (default /tmp/tagloom-bench-blake3-1g.bin, 10^9 pseudo-random bytes) is made once and
// kept. The scalar path takes several seconds a round, so it runs only with --scalar.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "support/blake3.hpp"
#include "support/process.hpp"

using namespace tagloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileSize = 1000000000;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_blake3_file: {}\n", what);
  std::exit(1);
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string hex(const std::array<uint8_t, Blake3::kOutLen>& d) {
  std::string s;
  for (uint8_t b : d) s += fmt::format("{:02x}", b);
  return s;
}

void ensure_file(const fs::path& file) {
  std::error_code ec;
  if (fs::file_size(file, ec) == kFileSize) return;
  fmt::print("writing {} ({} bytes)\n", file.string(), kFileSize);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(19);
  std::vector<uint64_t> buf(1 << 17);
  for (size_t done = 0; done < kFileSize;) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(kFileSize - done, buf.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(n));
    done += n;
  }
  if (!out) die("cannot write " + file.string());
}

struct Sample {
  double wall = 0, cpu = 0;
  std::string digest;
};

Sample hash_mapped(const fs::path& file, Blake3Path path) {
  auto t0 = Clock::now();
  double c0 = cpu_seconds(RUSAGE_SELF);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + file.string());
  struct stat st{};
  ::fstat(fd, &st);
  size_t size = size_t(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) die("cannot map " + file.string());
  Blake3 h(path);
  h.update(p, size);
  auto d = h.digest();
  ::munmap(p, size);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_SELF) - c0, hex(d)};
}

Sample hash_read(const fs::path& file, Blake3Path path) {
  auto t0 = Clock::now();
  double c0 = cpu_seconds(RUSAGE_SELF);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + file.string());
  std::vector<uint8_t> buf(1 << 20);
  Blake3 h(path);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) h.update(buf.data(), size_t(n));
  ::close(fd);
  auto d = h.digest();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_SELF) - c0, hex(d)};
}

Sample run_b3sum(const fs::path& file) {
  auto t0 = Clock::now();
  double c0 = cpu_seconds(RUSAGE_CHILDREN);
  auto r = run_captured(ProcessBuilder("b3sum", {"--num-threads", "1", "--no-names", file.string()}));
  if (!r || !r->status.success()) die("b3sum failed (apt-get install -y b3sum)");
  std::string out = r->out.substr(0, r->out.find_first_of(" \n"));
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_CHILDREN) - c0, out};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " / " + b + " / " + c;
}

const char* name_of(Blake3Path p) {
  switch (p) {
    case Blake3Path::Scalar:
      return "scalar";
    case Blake3Path::Sse41:
      return "sse4.1";
    case Blake3Path::Avx2:
      return "avx2";
    case Blake3Path::Avx512:
      return "avx512";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  fs::path file = "/tmp/tagloom-bench-blake3-1g.bin";
  int rounds = 5;
  bool scalar = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die("missing value after " + args[i]);
      return args[++i];
    };
    if (args[i] == "--file") file = value();
    else if (args[i] == "--rounds") rounds = std::max(1, std::stoi(value()));
    else if (args[i] == "--scalar") scalar = true;
    else die("unknown argument " + args[i] + " (--file PATH, --rounds N, --scalar)");
  }
  ensure_file(file);

  struct Side {
    std::string name;
    std::function<Sample()> run;
    std::vector<double> wall, cpu;
  };
  std::vector<Side> sides;
  sides.push_back({"b3sum --num-threads 1", [&] { return run_b3sum(file); }, {}, {}});
  for (Blake3Path p : {Blake3Path::Avx512, Blake3Path::Avx2, Blake3Path::Sse41, Blake3Path::Scalar}) {
    if (!blake3_path_supported(p) || (p == Blake3Path::Scalar && !scalar)) continue;
    sides.push_back({fmt::format("ours, {}, mapped", name_of(p)), [&file, p] { return hash_mapped(file, p); }, {}, {}});
    sides.push_back({fmt::format("ours, {}, read", name_of(p)), [&file, p] { return hash_read(file, p); }, {}, {}});
  }
  fmt::print("best path: {}; load at start {}\n", name_of(blake3_best_path()), load_text());
  // One untimed pass brings the file into the page cache and gives the reference digest.
  const std::string expected = run_b3sum(file).digest;
  for (int r = 0; r < rounds; ++r)
    for (auto& s : sides) {
      Sample x = s.run();
      if (x.digest != expected) die(s.name + " gave " + x.digest + ", b3sum " + expected);
      s.wall.push_back(x.wall);
      s.cpu.push_back(x.cpu);
    }
  fmt::print("load at end {}; {} rounds, medians; ratio = b3sum time / ours (speed relative to b3sum)\n\n",
             load_text(), rounds);
  const double ref_wall = median(sides[0].wall), ref_cpu = median(sides[0].cpu);
  fmt::print("| side | wall s | CPU s | GB/s (wall) | ratio wall | ratio CPU |\n|---|---|---|---|---|---|\n");
  for (auto& s : sides) {
    double w = median(s.wall), c = median(s.cpu);
    fmt::print("| {} | {:.3f} | {:.3f} | {:.2f} | {:.2f} | {:.2f} |\n", s.name, w, c, double(kFileSize) / w / 1e9,
               ref_wall / w, ref_cpu / c);
  }
  return 0;
}
