// The platform client's heavy paths against the usual command-line tools, in the same run:
// - encode_image_data_url of a 24 MP JPEG and a 24 MP PNG against
//   `vipsthumbnail -s 2048 -o out.jpg[Q=85]` followed by `base64 -w0`, one at a time and two at once;
// - a 200 MB model upload (the multipart body streamed from disk, as vy_upload_model sends it)
//   against `curl -F` to the same loopback fake platform, with the upload's resident peak.
// vipsthumbnail comes from Debian's libvips-tools. On a shared machine interleave the repetitions:
//   build/release: cmake --build . --target bench_platform_encode &&
//     ./bench_platform_encode --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include "build_paths.hpp"
#include "../tests/loopback_fake.hpp"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "images/decode.hpp"
#include "images/encode.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "vistary/detections.hpp"
#include "vistary/platform.hpp"
#include "vistary/upload.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kW = 6000, kH = 4000;  // 24 MP
// 200ull << 20 is 209,715,200 bytes, exactly 200 of the 1 MiB blocks make_model writes. The size
// must stay a whole number of blocks, or the file would come out larger than the figure the
// throughput counters use.
constexpr uint64_t kModelBytes = 200ull << 20;
const std::string kKey = "vy-bench-key";

void check(const Result<Captured>& r, const char* what) {
  if (!r || !r->status.success()) throw std::runtime_error(std::string(what) + " failed");
}

// Everything the benchmarks read lives under one folder. The server is an optional so that it can
// start after its state files are written and stop before the folder is removed.
struct Fixture {
  fs::path dir;
  fs::path jpeg, png, model, meta;
  std::optional<testkit::LoopbackFake> server;

  Fixture() {
    // The process id in the name keeps two runs on one machine out of each other's files.
    dir = fs::temp_directory_path() / ("tagloom-bench-platform-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    make_pictures();
    make_model();
    start_platform();
  }
  ~Fixture() {
    // Members are destroyed only after this body ends, so without the explicit reset the folder
    // would be removed while the server still runs in it.
    server.reset();
    fs::remove_all(dir);
  }

  // A photo-like picture: smooth gradients with fine texture, so neither codec has it easy.
  void make_pictures() {
    images::DecodedImage rgb;
    rgb.width = kW;
    rgb.height = kH;
    rgb.type = images::PixelType::Rgb8;
    rgb.data.resize(size_t(kW) * kH * 3);
    // A fixed seed gives the same pixels in every run, so timings from different runs compare.
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < kH; ++y) {
      uint8_t* row = rgb.data.data() + size_t(y) * kW * 3;
      for (uint32_t x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, so the noise is -8 to 7. The high bits are used because
        // the low bits of such a generator repeat after short periods; the multiplication itself
        // wraps at 32 bits, which is defined for unsigned values.
        int noise = int(seed >> 28) - 8;
        double wave = 40.0 * std::sin(x / 97.0) * std::cos(y / 61.0);
        // The clamp is needed at both ends. At x = 457, y = 0 the ramp gives 15 and the wave -40,
        // so with noise at -8 the red value is -24 - 8 + 20 = -12, which a bare cast would turn
        // into 244.
        row[x * 3 + 0] = uint8_t(std::clamp(int(x * 200.0 / kW + wave) + noise + 20, 0, 255));
        row[x * 3 + 1] = uint8_t(std::clamp(int(y * 200.0 / kH - wave) + noise + 30, 0, 255));
        row[x * 3 + 2] = uint8_t(std::clamp(int((x + y) * 120.0 / (kW + kH) + wave) + noise + 60, 0, 255));
      }
    }
    auto jpg = images::encode_jpeg(rgb, 92);
    if (!jpg) throw std::runtime_error(jpg.error().cause);
    jpeg = dir / "photo.jpg";
    // The temporary stream closes at the end of this statement, so the whole JPEG is on disk
    // before vips opens it below.
    std::ofstream(jpeg, std::ios::binary) << *jpg;
    png = dir / "photo.png";
    // The PNG is made from the finished JPEG, not from the raw pixels, so both files decode to the
    // same picture and differ in format alone.
    check(run_captured(ProcessBuilder("vips", {"copy", jpeg.string(), png.string() + "[compression=6]"})), "vips copy");
  }

  void make_model() {
    model = dir / "model.onnx";
    std::string block(1 << 20, '\0');
    // The values run from 0 to 250 and repeat every 251 bytes, since 251 is prime: index 2 gives
    // 262 % 251 = 11.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream f(model, std::ios::binary);
    for (uint64_t done = 0; done < kModelBytes; done += block.size()) f.write(block.data(), std::streamsize(block.size()));
    meta = dir / "meta.json";
    // Keep this on one line: BM_UploadModel reads it back with a single getline.
    std::ofstream(meta) << R"({"classes":["helmet","vest"],"name":"bench","source":"tagloom","task":"detect"})";
  }

  void start_platform() {
    fs::path state = dir / "platform";
    fs::create_directories(state);
    // The key is the same one that both the streamed upload and curl send as their bearer token.
    std::ofstream(state / "config.json") << "{\"key\": \"" << kKey << "\"}";
    // A fixed reply: the fake's own multipart parsing would otherwise dominate both sides.
    std::ofstream(state / "script.json")
        << R"({"POST /v1/custom-models": {"status": 200, "json": {"id": "m1", "code": "cm-1", "status": "pending"}}})";
    server.emplace("platform/fake_platform.py", std::vector<std::string>{state.string()}, "fake platform");
  }
  std::string upload_url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/custom-models"; }
  // The fake logs every body; dropping the log keeps 200 MB per request off the disk.
  void drop_log() const {
    std::error_code ec;
    fs::remove(dir / "platform" / "log.jsonl", ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// normal exit, which stops the server and deletes the files.
Fixture& fix() {
  static Fixture f;
  return f;
}

const fs::path& picture(int kind) { return kind == 0 ? fix().jpeg : fix().png; }

void encode_ours(const fs::path& file, benchmark::State& state) {
  auto r = vistary::encode_image_data_url(file);
  if (!r) state.SkipWithError(r.error().cause.c_str());
  benchmark::DoNotOptimize(r);
}

// The tag names the output file, so two calls running at once must pass different tags or they
// would write over each other.
void encode_vips(const fs::path& file, const std::string& tag, benchmark::State& state) {
  fs::path out = fix().dir / ("out-" + tag + ".jpg");
  auto t = run_captured(ProcessBuilder("vipsthumbnail", {file.string(), "-s", "2048", "-o", out.string() + "[Q=85]"}));
  if (!t || !t->status.success()) return state.SkipWithError("vipsthumbnail failed");
  // The encoded text is captured in memory, so this side also ends with the whole base64 string in
  // the process, as ours does.
  auto b = run_captured(ProcessBuilder("base64", {"-w0", out.string()}));
  if (!b || !b->status.success()) return state.SkipWithError("base64 failed");
  benchmark::DoNotOptimize(b);
}

// range(0): 0 JPEG, 1 PNG; range(1): pictures at once (1 or 2).
void BM_EncodeDataUrl(benchmark::State& state) {
  const fs::path& file = picture(int(state.range(0)));
  for (auto _ : state) {
    if (state.range(1) == 1) {
      encode_ours(file, state);
    } else {
      // The second picture runs on the calling thread, so an iteration ends when the slower of the
      // two is done and its time stands for two pictures.
      std::thread other([&] { encode_ours(file, state); });
      encode_ours(file, state);
      other.join();
    }
  }
  state.counters["file_MiB"] = double(fs::file_size(file)) / 1048576.0;
}
// Each pair is format, then pictures at once. Real time is used because the main thread's CPU time
// would miss the work done on the other thread.
BENCHMARK(BM_EncodeDataUrl)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsBase64(benchmark::State& state) {
  const fs::path& file = picture(int(state.range(0)));
  for (auto _ : state) {
    if (state.range(1) == 1) {
      encode_vips(file, "a", state);
    } else {
      std::thread other([&] { encode_vips(file, "b", state); });
      encode_vips(file, "a", state);
      other.join();
    }
  }
}
BENCHMARK(BM_VipsBase64)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}
// Writing 5 sets the kernel's peak mark (VmHWM) back to the current resident size. Without it the
// peak left by building the 24 MP pictures would hide the upload's own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The body as vy_upload_model streams it: the frame's head, the file read in pieces, the tail.
Result<HttpReply> upload_streamed(const fs::path& file, const std::string& meta_text) {
  vistary::MultipartFrame frame = vistary::multipart_frame(meta_text, "----tagloombench0123456789");
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t size = fs::file_size(file);
  uint64_t at = 0;
  const uint64_t file_end = frame.head.size() + size;
  HttpRequest req;
  req.method = "POST";
  req.url = fix().upload_url();
  req.headers = {vistary::bearer_header(kKey), "Content-Type: multipart/form-data; boundary=" + frame.boundary};
  req.body_size = file_end + frame.tail.size();
  req.read_body = [&](char* to, size_t n) -> Result<size_t> {
    size_t k = 0;
    if (at < frame.head.size()) {
      k = size_t(std::min<uint64_t>(n, frame.head.size() - at));
      std::memcpy(to, frame.head.data() + at, k);
    } else if (at < file_end) {
      // Capped at the file's measured end, so a file that grows meanwhile cannot push the body
      // past its declared size. A read of zero means it shrank, and that fails the upload.
      ssize_t got = ::read(fd.get(), to, size_t(std::min<uint64_t>(n, file_end - at)));
      if (got <= 0) return fail(AppError::message("read failed"));
      k = size_t(got);
    } else {
      k = size_t(std::min<uint64_t>(n, req.body_size - at));
      std::memcpy(to, frame.tail.data() + (at - file_end), k);
    }
    at += k;
    return k;
  };
  return vistary::send_platform(std::move(req), std::chrono::seconds(600));
}

void BM_UploadModel(benchmark::State& state) {
  auto& f = fix();
  std::string meta_text;
  {
    std::ifstream in(f.meta);
    std::getline(in, meta_text);
  }
  long growth = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.drop_log();
    reset_peak();
    long before = status_kib("VmRSS");
    state.ResumeTiming();
    auto r = upload_streamed(f.model, meta_text);
    if (!r || r->status != 200) state.SkipWithError("upload failed");
    state.PauseTiming();
    long hwm = status_kib("VmHWM");
    // The worst iteration is kept, not the average. A resident size of 51,200 KiB before and a
    // peak of 61,440 KiB give 10,240 KiB, reported as 10 MiB.
    growth = std::max(growth, hwm - before);
    peak = std::max(peak, hwm);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kModelBytes));
  state.counters["rss_growth_MiB"] = double(growth) / 1024.0;
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_UploadModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlForm(benchmark::State& state) {
  auto& f = fix();
  for (auto _ : state) {
    state.PauseTiming();
    f.drop_log();
    state.ResumeTiming();
    // With -f an HTTP error reply makes curl exit with a failure, which the check below catches.
    // "meta=<" sends the file's text as a plain field, while "file=@" attaches the model as a file
    // part.
    auto r = run_captured(ProcessBuilder(
        "curl", {"-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + kKey, "-F",
                 "meta=<" + f.meta.string() + ";type=application/json; charset=utf-8", "-F",
                 "file=@" + f.model.string() + ";filename=model.onnx;type=application/octet-stream", f.upload_url()}));
    if (!r || !r->status.success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kModelBytes));
}
// The work happens in the curl process, whose CPU time is not the benchmark's own, so only real
// time is meaningful.
BENCHMARK(BM_CurlForm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
