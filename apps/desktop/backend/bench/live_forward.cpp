// Live validation's return path: the fake worker's "live" job writes 2,000 frame messages of
// 150 KB base64 as fast as it can; ours reads them through `live_reader` into events written as
// the harness writes them (one JSON line each, here to /dev/null), the reference sends the same
// worker's output into `cat >/dev/null`. One run of each, the reference first.
//
// Build and run (release, no sanitizers):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGLOOM_BUILD_SHELL=OFF
//   cmake --build build-bench -j4 --target bench_live_forward
//   build-bench/bench_live_forward [--frames 2000] [--bytes 150000]
// Targets: at least half the reference's frames/s and at least 240 frames/s; the peak resident
// size (VmHWM) grows by no more than a few frames.
#include "build_paths.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "deploy/live.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

using namespace tagloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_live_forward: {}\n", what);
  std::exit(1);
}

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmHWM:")) return std::atol(l.c_str() + 6);
  return 0;
}

ProcessBuilder worker(int frames, int bytes) {
  ProcessBuilder b("/usr/bin/python3", {"-S", "-m", "tloom_worker", "live", "/dev/null"});
  b.set_env("PYTHONPATH", (fs::path(TAGLOOM_TESTING_DIR) / "worker").string());
  b.set_env("PYTHONDONTWRITEBYTECODE", "1");
  b.set_env("TLOOM_FAKE_JOB_OPTS", dump_json(json{{"bench", {{"frames", frames}, {"bytes", bytes}}}}));
  b.env.emplace_back("TLOOM_FAKE_SCENARIO", std::nullopt);
  b.env.emplace_back("TLOOM_FAKE_RECORD", std::nullopt);
  return b;
}

// Writes every event as the harness does, to /dev/null; counts the frames.
class NullApp : public lib::HeadlessApp {
 public:
  NullApp() : out_(std::fopen("/dev/null", "w")) {}
  ~NullApp() override { std::fclose(out_); }
  Status emit(std::string_view event, const json& payload) override {
    std::string line = dump_json(json{{"event", std::string(event)}, {"payload", payload}});
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    if (payload["kind"] == "frame") ++frames;
    return {};
  }
  // As the harness writes a payload given as text: one writev of the line's pieces.
  Status emit_text_parts(std::string_view event, std::span<const std::string_view> payload) override {
    const std::string head = "{\"event\":" + dump_json(json(event)) + ",\"payload\":";
    std::vector<std::string_view> parts;
    parts.reserve(payload.size() + 2);
    parts.push_back(head);
    parts.insert(parts.end(), payload.begin(), payload.end());
    parts.push_back("}\n");
    (void)write_all_parts(fileno(out_), parts);
    if (parts[parts.size() - 2].ends_with(",\"kind\":\"frame\"}")) ++frames;
    return {};
  }
  Status emit_text(std::string_view event, std::string_view payload) override {
    return emit_text_parts(event, std::span<const std::string_view>(&payload, 1));
  }
  uint64_t frames = 0;

 private:
  FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 2000, bytes = 150000;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames") frames = std::atoi(argv[++i]);
    if (a == "--bytes") bytes = std::atoi(argv[++i]);
  }

  // Reference: the worker into cat.
  auto ref = worker(frames, bytes);
  ProcessBuilder cat("/bin/sh", {"-c", "exec cat >/dev/null"});
  auto t0 = Clock::now();
  {
    ref.out = Stdio::Pipe;
    auto w = Child::spawn(ref);
    if (!w) die(w.error().cause);
    Fd out = w->take_stdout();
    cat.in = Stdio::Pipe;
    auto c = Child::spawn(cat);
    if (!c) die(c.error().cause);
    Fd in = c->take_stdin();
    std::string buf(1 << 16, '\0');
    for (ssize_t n; (n = ::read(out.get(), buf.data(), buf.size())) > 0;)
      if (!in.write_all(std::string_view(buf.data(), static_cast<size_t>(n)))) die("cat");
    in.reset();
    (void)w->wait();
    (void)c->wait();
  }
  double ref_s = std::chrono::duration<double>(Clock::now() - t0).count();

  // Ours: live_reader on this thread.
  long before = peak_kib();
  NullApp app;
  auto live = std::make_shared<deploy::Live>();
  auto session = std::make_shared<deploy::LiveSession>();
  session->stderr_done = true;
  live->readers = 1;
  auto ours = worker(frames, bytes);
  ours.out = Stdio::Pipe;
  t0 = Clock::now();
  auto w = Child::spawn(ours);
  if (!w) die(w.error().cause);
  deploy::live_reader(w->take_stdout(), app, nullptr, session, live, {});
  (void)w->wait();
  double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
  long after = peak_kib();

  if (app.frames != static_cast<uint64_t>(frames)) die(fmt::format("{} frames of {} arrived", app.frames, frames));
  double ref_fps = frames / ref_s, ours_fps = frames / ours_s;
  fmt::print("| side | frames | seconds | frames/s |\n|---|---|---|---|\n");
  fmt::print("| reference (cat) | {} | {:.2f} | {:.0f} |\n", frames, ref_s, ref_fps);
  fmt::print("| ours (live_reader) | {} | {:.2f} | {:.0f} |\n", frames, ours_s, ours_fps);
  fmt::print("ratio {:.2f} (target >= 0.5), {:.0f} frames/s (target >= 240), peak {} KiB -> {} KiB\n",
             ours_fps / ref_fps, ours_fps, before, after);
  return 0;
}
