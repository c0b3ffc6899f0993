#pragma once
// Video test helpers: the fake ffmpeg with its rules, small JPEG frames, clips made by Debian's
// ffmpeg, the RTSP stub and a project to import into.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "free_port.hpp"
#include "image_fixtures.hpp"
#include "images/project_dir.hpp"
#include "lib/settings.hpp"
#include "support/process.hpp"

namespace tagloom::testkit {

inline std::string frame_jpeg(int seed, uint32_t w = 32, uint32_t h = 24) {
  auto px = quadrants(w, h, 3);
  for (size_t i = 0; i < px.size(); i += 7) px[i] = uint8_t(seed * 53 + i * 3);  // distinct content per seed
  return jpeg_bytes(px, w, h);
}

// `n` distinct JPEG files under `dir`, named f<seed>.jpg.
inline std::vector<std::string> frame_files(const std::filesystem::path& dir, int n, int first_seed = 1) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto p = dir / ("f" + std::to_string(first_seed + i) + ".jpg");
    std::filesystem::create_directories(dir);
    write_file(p, frame_jpeg(first_seed + i));
    out.push_back(p.string());
  }
  return out;
}

// A clip of Debian's ffmpeg test pattern: every frame differs.
inline std::filesystem::path make_clip(const std::filesystem::path& out, double seconds, int rate = 10,
                                       const std::string& size = "96x64") {
  std::filesystem::create_directories(out.parent_path());
  ProcessBuilder b("/usr/bin/ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=duration=" + std::to_string(seconds) + ":size=" + size +
                                           ":rate=" + std::to_string(rate),
                                       "-pix_fmt", "yuv420p", out.string()});
  auto r = run_captured(b);
  if (!r || !r->status.success()) throw std::runtime_error("cannot make the clip " + out.string());
  return out;
}

// Polls `ok` every 50 ms for up to `limit`.
template <class F>
bool eventually(F&& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

inline pid_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// testing/bin/rtsp_stub answering with one status; the port is ready once constructed.
class RtspStub {
 public:
  RtspStub(const std::filesystem::path& dir, const std::string& status)
      : log_(dir / ("rtsp-" + status + ".log")),
        child_(Child::spawn(ProcessBuilder((kTestingDir / "bin/rtsp_stub").string(),
                                           {status, (dir / ("rtsp-" + status + ".port")).string(), log_.string()}))
                   .value()) {
    auto port_file = dir / ("rtsp-" + status + ".port");
    if (!eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30)))
      throw std::runtime_error("the RTSP stub did not start");
    std::ifstream(port_file) >> port_;
  }
  ~RtspStub() {
    child_.kill_group(SIGKILL);
    (void)child_.wait();
  }
  std::string url(const std::string& userinfo = "") const {
    return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) + "/live";
  }
  // How many connections asked for OPTIONS, that is how many times ffmpeg tried.
  int attempts() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("OPTIONS")) ++n;
    return n;
  }

 private:
  std::filesystem::path log_;
  Child child_;
  int port_ = 0;
};

// Whether something listens on 127.0.0.1:port, read from the kernel's table: a test connection
// would use up a listener that takes one client.
inline bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::string slot, local, remote, st;
    ls >> slot >> local >> remote >> st;
    if (local.ends_with(want) && st == "0A") return true;
  }
  return false;
}

// Debian's ffmpeg serving a clip in a loop as a live MPEG-TS stream over HTTP (one client).
class LiveStream {
 public:
  explicit LiveStream(const std::filesystem::path& clip)
      : port_(free_port()),
        child_(Child::spawn(ProcessBuilder("/usr/bin/ffmpeg",
                                           {"-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                            clip.string(), "-c", "copy", "-f", "mpegts", "-listen", "1",
                                            "http://127.0.0.1:" + std::to_string(port_) + "/live.ts"}))
                   .value()),
        url("http://127.0.0.1:" + std::to_string(port_) + "/live.ts") {
    if (!eventually([&] { return listening(port_); })) throw std::runtime_error("the live stream did not start");
  }
  ~LiveStream() {
    child_.kill_group(SIGKILL);
    (void)child_.wait();
  }

 private:
  int port_;
  Child child_;

 public:
  const std::string url;
};

inline void set_ffmpeg_setting(runtime::Runtime& rt, const std::optional<std::string>& value) {
  auto s = lib::load_settings(rt.roaming_dir);
  s.ffmpeg = value;
  if (!lib::store_settings(rt, s)) throw std::runtime_error("cannot store the settings");
}

}  // namespace tagloom::testkit
