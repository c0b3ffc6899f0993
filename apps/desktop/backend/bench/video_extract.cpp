// Frame extraction of a generated 1080p clip (60 s at 25 fps) through `extract_video` in
// tagloom-harness, one frame a second (60) and every frame (1,500), against what a user would
// otherwise run in the same run: `ffmpeg -nostdin -loglevel error -i clip -vf fps=F -q:v 2
// out/%06d.jpg` followed by `b3sum out/*.jpg`.
//
// Build and run (release, no sanitizers):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGLOOM_BUILD_SHELL=OFF
//   cmake --build build-bench -j4 --target tagloom-harness bench_video_extract
//   build-bench/bench_video_extract --harness build-bench/tagloom-harness [--seconds 60] [--work DIR]
// The clip is cached in the work folder (default /tmp/tagloom-bench-video). Our peak is the
// harness's VmHWM after the reply.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "support/json_strict.hpp"
#include "support/process.hpp"

using namespace tagloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_video_extract: {}\n", what);
  std::exit(1);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Scans the process's status file for the line that begins `VmHWM:`; `atol` starts after those 6
// characters, skips the padding and stops at the unit, so `VmHWM:  204800 kB` gives 204800. A file
// that cannot be opened or has no such line gives 0.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmHWM:")) return std::atol(l.c_str() + 6);
  return 0;
}

struct Ours {
  double seconds;
  double import_seconds;  // from the first "import" progress event to the reply
  uint64_t frames;
  long peak_kib;
};

// Starts a new harness for each case, so the peak belongs to that case alone. Any failure ends the
// whole benchmark through `die`.
Ours run_ours(const fs::path& harness, const fs::path& work, const fs::path& clip, double every) {
  fs::path home = work / "home";
  // Emptied first, so a case never meets the project "bench" that the case before it created here.
  fs::remove_all(home);
  fs::create_directories(home);
  ProcessBuilder b(harness.string());
  b.set_env("HOME", home.string());
  b.set_env("XDG_CONFIG_HOME", (home / ".config").string());
  b.set_env("XDG_DATA_HOME", (home / ".local/share").string());
  b.in = Stdio::Pipe;
  b.out = Stdio::Pipe;
  b.err = Stdio::Inherit;
  auto child = Child::spawn(b);
  if (!child) die("cannot start the harness: " + child.error().cause);
  // `lines` reads from the bare descriptor of `out`, so `out` has to stay open for as long as
  // replies are read.
  Fd in = child->take_stdin(), out = child->take_stdout();
  LineReader lines(out.get());
  std::optional<Clock::time_point> import_start;
  // Sends one command as a line of JSON and reads lines until its reply: the first object without
  // an "event" key. One command is in flight at a time, so replies need no matching. Lines that
  // are not strict JSON are skipped; an "error" reply or the end of the output stops the
  // benchmark.
  auto call = [&](const std::string& cmd, const json& args) {
    std::string line = dump_json(json{{"cmd", cmd}, {"args", args}}) + "\n";
    if (!in.write_all(line)) die("cannot write to the harness");
    while (auto l = lines.next()) {
      auto j = parse_json_strict(*l);
      if (!j) continue;
      if (j->contains("event")) {
        const json& p = (*j)["payload"];
        // Only the first "import" event sets the start; later ones must not move it.
        if (!import_start && p.is_object() && p.value("stage", "") == "import") import_start = Clock::now();
        continue;
      }
      if (j->contains("error")) die(cmd + ": " + dump_json(*j));
      return (*j)["ok"];
    }
    die("the harness ended");
  };
  // Done before the clock starts, so setting up the project and starting the process are not
  // counted.
  call("create_project", {{"parent", home.string()}, {"name", "bench"}, {"task", "detect"}});
  auto t0 = Clock::now();
  json r = call("extract_video", {{"paths", {clip.string()}}, {"every", every}, {"maxFrames", 0}});
  double secs = since(t0);
  // Stays 0 when no "import" event came before the reply.
  double import_secs = import_start ? since(*import_start) : 0;
  // Has to be read while the harness still runs: a process that has exited no longer reports its
  // memory in /proc.
  long peak = peak_kib(child->pid());
  // Closes the harness's input before the wait, so that it sees the end of its commands; waiting
  // with the pipe still open could block forever.
  in.reset();
  (void)child->wait();
  return {secs, import_secs, r["added"].get<uint64_t>(), peak};
}

// Times extraction, the folder listing and the hashing as one figure, and hands the number of
// pictures back through `frames`.
double run_reference(const fs::path& work, const fs::path& clip, const std::string& fps, uint64_t& frames) {
  fs::path out = work / "ref";
  fs::remove_all(out);
  fs::create_directories(out);
  auto t0 = Clock::now();
  auto r = run_captured(ProcessBuilder("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", clip.string(), "-vf",
                                                  "fps=" + fps, "-q:v", "2", (out / "%06d.jpg").string()}));
  if (!r || !r->status.success()) die("reference ffmpeg failed");
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(out)) files.push_back(e.path().string());
  auto h = run_captured(ProcessBuilder("b3sum", files));
  if (!h || !h->status.success()) die("b3sum failed");
  frames = files.size();
  return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path harness, work = "/tmp/tagloom-bench-video";
  int seconds = 60;
  // Flags are read in pairs: the bound `i + 1 < argc` guarantees a value after each, so a flag at
  // the very end is ignored, as is an unknown word.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--harness") harness = argv[++i];
    else if (a == "--work") work = argv[++i];
    else if (a == "--seconds") seconds = std::atoi(argv[++i]);
  }
  if (harness.empty()) die("--harness PATH is required");
  fs::create_directories(work);
  // The length is part of the name, so a run with another `--seconds` makes its own clip and does
  // not reuse a cached one.
  fs::path clip = work / fmt::format("clip_1080p_{}s.mp4", seconds);
  if (!fs::exists(clip)) {
    fmt::print("generating {} …\n", clip.string());
    auto r = run_captured(ProcessBuilder(
        "ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   fmt::format("testsrc2=size=1920x1080:rate=25:duration={}", seconds), "-pix_fmt", "yuv420p",
                   (work / "tmp.mp4").string()}));
    if (!r || !r->status.success()) die("cannot generate the clip");
    // The clip gets its cached name only once it is complete. An interrupted run leaves just
    // tmp.mp4, which `-y` overwrites the next time.
    fs::rename(work / "tmp.mp4", clip);
  }
  fmt::print("| every | side | frames | seconds | of which import | peak MiB |\n|---|---|---|---|---|---|\n");
  // `every` and `fps` state the same rate for the two sides: 0.04 s between frames is 1 / 0.04 =
  // 25 a second. `target` is only printed beside the ratio; missing it does not change the exit
  // code.
  struct Case {
    double every;
    const char* fps;
    double target;
  } cases[] = {{1, "1", 1.3}, {0.04, "25", 1.15}};
  for (auto& c : cases) {
    uint64_t ref_frames = 0;
    double ref = run_reference(work, clip, c.fps, ref_frames);
    auto ours = run_ours(harness, work, clip, c.every);
    fmt::print("| {} s | reference | {} | {:.2f} | – | – |\n", c.every, ref_frames, ref);
    fmt::print("| {} s | ours | {} | {:.2f} | {:.2f} | {:.0f} |\n", c.every, ours.frames, ours.seconds,
               ours.import_seconds, ours.peak_kib / 1024.0);
    // With 10 s for the reference and 12 s for ours the ratio is 1.20, within a target of 1.3.
    fmt::print("| {} s | ratio | | {:.2f} (target ≤ {}) | | |\n", c.every, ours.seconds / ref, c.target);
    std::fflush(stdout);
  }
  return 0;
}
