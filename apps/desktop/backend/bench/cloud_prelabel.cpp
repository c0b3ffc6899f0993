// Cloud pre-labelling at scale: `ai_prelabel_all` over 200 generated 12 MP JPEGs through
// tagloom-harness, against the loopback fake platform that answers /v1/detect/batch at once (three
// boxes an image), and in the same run the shell way of sending the same pictures:
//   xargs -P 2: vipsthumbnail -s 2048 -o t.jpg[Q=85], base64 -w0, curl POST to the fake's /v1/detect.
// Also: the coordinator's write time an image (boxes read, labels, rows, one replace each) done
// in-process on the same project, the harness's peak resident size during the run, and how long
// one picture's encoding (decode, scale to 2048, JPEG, base64) takes on one thread.
//
// Build and run (release, no sanitizers; vipsthumbnail from Debian's libvips-tools):
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGLOOM_BUILD_SHELL=OFF
//   cmake --build build/release -j4 --target bench_cloud_prelabel tagloom-harness
//   build/release/bench_cloud_prelabel [--images 200]
// Target: ours at least 1.0x the pipeline's images/s; writes under 2 ms an image.
#include "build_paths.hpp"
#include "../tests/loopback_fake.hpp"

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../tests/harness_client.hpp"
#include "annotations/store.hpp"
#include "images/project_dir.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/process.hpp"
#include "training/predict.hpp"
#include "training/predictor.hpp"
#include "training/sam.hpp"
#include "vistary/detections.hpp"

using namespace tagloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 4000, kH = 3000;
const std::string kKey = "vy-bench-key";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_cloud_prelabel: {}\n", what);
  std::exit(1);
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(field)) return std::atol(l.c_str() + std::strlen(field));
  return 0;
}

// A camera-like picture (smooth light, fine texture), 4:2:0 at quality 90; `n` shifts the light so
// that every file is one of its own.
std::string camera_jpeg(int n) {
  std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
  uint32_t seed = 12345u + uint32_t(n);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = rgb.data() + size_t(y) * kW * 3;
    for (int x = 0; x < kW; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int noise = int(seed >> 28) - 8;
      double wave = 40.0 * std::sin((x + 7 * n) / 97.0) * std::cos(y / 61.0);
      row[x * 3 + 0] = uint8_t(std::clamp(int(x * 200.0 / kW + wave) + noise + 20, 0, 255));
      row[x * 3 + 1] = uint8_t(std::clamp(int(y * 200.0 / kH - wave) + noise + 30, 0, 255));
      row[x * 3 + 2] = uint8_t(std::clamp(int((x + y) * 120.0 / (kW + kH) + wave) + noise + 60, 0, 255));
    }
  }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(t, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) die("jpeg");
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

// The fake platform on a free loopback port; closing its stdin ends it.
struct Platform {
  testkit::LoopbackFake fake;
  explicit Platform(const fs::path& state) : fake("platform/fake_platform.py", {prepare(state)}, "fake platform") {}
  static std::string prepare(const fs::path& state) {
    fs::create_directories(state);
    std::ofstream(state / "config.json") << dump_json(json{{"key", kKey}});
    return state.string();
  }
  std::string base() const { return fake.base(); }
};

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--images") n = std::atoi(argv[++i]);

  testkit::TempDir tmp;
  const fs::path pics = tmp / "pics";
  fs::create_directories(pics);
  {
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t)
      makers.emplace_back([&, t] {
        for (int i = t; i < n; i += 4) std::ofstream(pics / fmt::format("cam{:03}.jpg", i), std::ios::binary) << camera_jpeg(i);
      });
    for (auto& m : makers) m.join();
  }
  uintmax_t bytes = 0;
  json paths = json::array();
  for (int i = 0; i < n; ++i) {
    auto p = pics / fmt::format("cam{:03}.jpg", i);
    bytes += fs::file_size(p);
    paths.push_back(p.string());
  }

  // The fake logs every body; both sides pay that alike.
  Platform platform(tmp / "platform");
  const fs::path home = tmp / "home";
  write_text(home / ".config/com.dovecrest.tagloom/settings.json",
                      dump_json(json{{"aiUrl", platform.base()}, {"aiKey", kKey}}));

  // Ours.
  double ours_s = 0;
  long peak_kib = 0, start_kib = 0;
  json summary;
  fs::path folder;
  {
    testkit::Harness h(home);
    folder = h.ok("create_project", {{"parent", tmp.path().string()}, {"name", "bench"}, {"task", "detect"}})["path"]
                 .get<std::string>();
    h.ok("import_images", {{"paths", paths}, {"copy", false}});
    // The peak from here on: the import's own is not what is measured.
    std::ofstream(fmt::format("/proc/{}/clear_refs", h.pid())) << "5";
    start_kib = status_kib(h.pid(), "VmHWM:");
    auto t0 = Clock::now();
    summary = h.ok("ai_prelabel_all", {{"model", "m1"}, {"conf", 0.5}});
    ours_s = since(t0);
    peak_kib = status_kib(h.pid(), "VmHWM:");
  }
  if (summary["images"] != n) die("prelabelled " + dump_json(summary));

  // The shell way, in the same run.
  const fs::path script = tmp / "one.sh";
  write_text(script,
                      "set -e\n"
                      "t=$(mktemp -d)\n"
                      "vipsthumbnail -s 2048 -o \"$t/t.jpg[Q=85]\" \"$1\"\n"
                      "{ printf '{\"model\":\"m1\",\"minConfidence\":0.5,\"image\":\"data:image/jpeg;base64,'; "
                      "base64 -w0 \"$t/t.jpg\"; printf '\"}'; } > \"$t/b.json\"\n"
                      "curl -sS -f -o /dev/null -H 'Authorization: Bearer " + kKey +
                          "' -H 'Content-Type: application/json' --data-binary @\"$t/b.json\" " + platform.base() +
                          "/v1/detect\n"
                          "rm -rf \"$t\"\n");
  ProcessBuilder pipeline("/bin/sh", {"-c", "ls \"$0\"/*.jpg | xargs -P 2 -n 1 sh \"$1\"", pics.string(), script.string()});
  auto t0 = Clock::now();
  auto piped = run_captured(pipeline);
  double pipe_s = since(t0);
  if (!piped || !piped->status.success()) die("the pipeline failed: " + (piped ? piped->err : piped.error().cause));

  // The coordinator's step for each image, in-process on the project the run filled: the reply's
  // boxes read, labels made, rows built, the image's model rows replaced.
  auto project = images::load_project(folder);
  if (!project) die(project.error().cause);
  runtime::Runtime rt;
  training::Predictor predictor;
  const json detections = json::parse(R"([{"box": [100, 100, 300, 400], "name": "helmet", "confidence": 0.9},
      {"box": [500, 500, 700, 800], "name": "helmet", "confidence": 0.6}, {"box": [10, 20, 110, 220], "name": "vest", "confidence": 0.8}])");
  std::vector<int64_t> ids;
  {
    auto st = (*project)->db.prepare("SELECT id FROM images ORDER BY id").value();
    while (st.step().value()) ids.push_back(st.col<int64_t>(0));
  }
  t0 = Clock::now();
  for (int64_t id : ids) {
    auto found = vistary::detections_to_boxes(detections, 2048, 1536);
    std::erase_if(found, [](const training::PlatformDetection& d) { return !(d.confidence >= 0.5); });
    auto d = training::sam_outline_boxes(**project, rt, predictor, id, found, {});
    if (!d) die(d.error().cause);
    auto rows = training::predictions_to_annotations(**project, *d, 0.5, "ai", kW, kH);
    if (!rows) die(rows.error().cause);
    if (auto r = annotations::replace_model_annotations(**project, id, *rows); !r) die(r.error().cause);
  }
  double write_ms = since(t0) * 1000 / double(ids.size());

  // One picture's encoding on one thread, for where the time goes.
  t0 = Clock::now();
  constexpr int kEncodes = 5;
  for (int i = 0; i < kEncodes; ++i)
    if (!vistary::encode_image_data_url(paths[i].get<std::string>())) die("encode");
  double encode_ms = since(t0) * 1000 / kEncodes;
  t0 = Clock::now();
  for (int i = 0; i < kEncodes; ++i) {
    auto r = run_captured(ProcessBuilder("/usr/bin/vipsthumbnail", {"-s", "2048", "-o", (tmp / "one.jpg[Q=85]").string(), paths[i].get<std::string>()}));
    if (!r || !r->status.success()) die("vipsthumbnail");
  }
  double vips_ms = since(t0) * 1000 / kEncodes;

  double ours_ips = n / ours_s, pipe_ips = n / pipe_s;
  fmt::print("{} pictures of {}x{}, {:.1f} MB in all\n\n", n, kW, kH, bytes / 1e6);
  fmt::print("| side | images | seconds | images/s |\n|---|---|---|---|\n");
  fmt::print("| ours (ai_prelabel_all) | {} | {:.2f} | {:.1f} |\n", n, ours_s, ours_ips);
  fmt::print("| pipeline (xargs -P 2) | {} | {:.2f} | {:.1f} |\n", n, pipe_s, pipe_ips);
  fmt::print("\nratio {:.2f} (target >= 1.0)\n", ours_ips / pipe_ips);
  fmt::print("coordinator write {:.3f} ms an image (target < 2)\n", write_ms);
  fmt::print("harness peak resident {:.1f} MiB during the run (at its start {:.1f} MiB)\n", peak_kib / 1024.0,
             start_kib / 1024.0);
  fmt::print("one picture on one thread: encode_image_data_url {:.0f} ms, vipsthumbnail {:.0f} ms\n", encode_ms, vips_ms);
  return 0;
}
