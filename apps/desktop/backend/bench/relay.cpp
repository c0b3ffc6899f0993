// The relayed path against the direct one: a share in mode "relay" in tagloom-harness, reached
// through testing/relay/relay.py on 127.0.0.1 and straight at its own port in the same run.
// Thumbnail round trips (one connection each, the two sides interleaved): median and p99 over
// 1,000 requests each. One relayed 64 MiB image: its time, and the harness's peak resident size
// during it (VmHWM after a reset through /proc/PID/clear_refs), against the resident size before.
//   build/release: cmake --build . --target tagloom-harness bench_relay -j3 && ./bench_relay
#include "build_paths.hpp"
#include "../tests/loopback_fake.hpp"
#include <sys/types.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/harness_client.hpp"
#include "../tests/share_client.hpp"
#include "support/db.hpp"
#include "support/process.hpp"

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 1000;
constexpr int kThumbImages = 20;

// Without noise the picture is a left-to-right ramp shifted by the seed, so each thumbnail source
// differs; with noise each byte is random and the result compresses badly.
std::string jpeg(int w, int h, int quality, bool noise, int seed) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  // i / 3 % w is the pixel's column. At width 640, byte 963 is column 321, which gives 321 * 255 /
  // 640 = 127, and seed 2 adds 22 for 149. Sums above 255 wrap in the cast.
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = noise ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>((i / 3 % w) * 255 / w + seed * 11);
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output itself. It has to be released
  // with tjFree, after the bytes are copied into the string.
  if (tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0) != 0)
    throw std::runtime_error("jpeg");
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

// Reads another process's figures, here the harness's, in KiB; -1 when the process or the field is
// not there.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the samples by value because it sorts them, which leaves the caller's list in order. For
// 1000 samples the median is index 500 and p99 index 990; the min keeps p = 1 inside the list. It
// needs at least one sample.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main() {
  // Line buffering shows each figure as soon as it is printed, also when the output goes to a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Declared before the harness and the relay, so the folder is destroyed after both have gone.
  TempDir home;
  Harness h{home.path()};
  std::optional<testkit::LoopbackFake> relay;
  // The secret must equal the relaySecret given to share_start below.
  relay.emplace("relay/relay.py", std::vector<std::string>{"--secret", "s3"}, "relay");
  auto relay_port = static_cast<uint16_t>(relay->port());

  fs::path folder = h.ok("create_project", {{"parent", home.path().string()}, {"name", "Relayed"}, {"task", "detect"}})["path"]
                        .get<std::string>();
  fs::create_directories(home / "pictures");
  json paths = json::array();
  for (int i = 0; i < kThumbImages; ++i) {
    fs::path p = home / "pictures" / ("t" + std::to_string(i) + ".jpg");
    std::ofstream(p, std::ios::binary) << jpeg(640, 480, 90, false, i);
    paths.push_back(p.string());
  }
  fs::path big = home / "pictures" / "big.jpg";
  // 48,000,000 bytes of raw noise at quality 100 with full colour resolution hardly compress,
  // which is what makes the file large enough to show whether a reply is held in memory.
  std::ofstream(big, std::ios::binary) << jpeg(4000, 4000, 100, true, 99);
  paths.push_back(big.string());
  json imported = h.ok("import_images", {{"paths", paths}, {"copy", false}});
  std::vector<int64_t> ids;
  int64_t big_id = 0;
  // The limit has to stay above the 21 pictures imported, or some ids, perhaps the big one's,
  // would be missing.
  json listed = h.ok("list_images", {{"offset", 0}, {"limit", 100}});
  // The big picture is kept out of ids, because those are cycled through as thumbnails while it is
  // fetched once per path as a full image.
  for (auto& it : listed["items"]) {
    if (it["name"] == "big.jpg")
      big_id = it["id"];
    else
      ids.push_back(it["id"]);
  }
  int64_t member = h.ok("team_add_member", {{"name", "ann"}, {"role", "annotator"}, {"password", "pw-ann"}})["id"];
  {
    // The rows are changed through a second connection, closed at the end of this block before the
    // share starts. Every image goes to the member whose token makes the requests below.
    auto db = *support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
    auto r = db.exec_batch(("UPDATE images SET assignee = " + std::to_string(member)).c_str());
    if (!r) throw std::runtime_error(r.error().cause);
  }
  uint16_t port = free_port();
  h.ok("share_start", {{"options",
                        {{"mode", "relay"},
                         {"port", port},
                         {"relayUrl", "http://127.0.0.1:" + std::to_string(relay_port) + "/base"},
                         {"relaySecret", "s3"}}}});
  // The harness may answer share_start before the relay can reach it, so the relay is asked every
  // 50 ms until it passes a request through. A refused or broken connection counts as not ready
  // yet, and after 20 s the run gives up.
  for (auto until = Clock::now() + std::chrono::seconds(20);;) {
    try {
      if (http(relay_port, "GET", "/api/info").status == 200) break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > until) throw std::runtime_error("the relay never reached the host");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Signing in through the relay gives a token that is then used on both ports, so the two sides
  // send identical requests.
  auto login = post_json(relay_port, "/api/login", {{"name", "ann"}, {"password", "pw-ann"}});
  if (login.status != 200) throw std::runtime_error("login: " + login.body);
  std::string token = login.j()["token"];

  // Warm both paths (the thumbnails exist already; this fills caches on either side).
  for (int64_t id : ids)
    for (uint16_t p : {port, relay_port})
      if (http(p, "GET", "/api/thumb/" + std::to_string(id) + "?t=" + token).status != 200)
        throw std::runtime_error("thumb on port " + std::to_string(p));

  std::vector<double> direct, relayed;
  size_t thumb_bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    // 1000 requests over 20 thumbnails fetch each one 50 times on each side.
    std::string target = "/api/thumb/" + std::to_string(ids[i % ids.size()]) + "?t=" + token;
    for (int side = 0; side < 2; ++side) {
      // The order swaps each round: with i = 0 the direct port goes first, with i = 1 the relay.
      // Otherwise one side would always find the caches as the other had just left them.
      bool relay_first = i % 2;
      uint16_t p = (side == 0) == relay_first ? relay_port : port;
      // The clock runs over the whole call, connection included, and stops before the reply is
      // checked.
      auto t0 = Clock::now();
      auto r = http(p, "GET", target);
      double ms = ms_since(t0);
      if (r.status != 200) throw std::runtime_error("thumb status " + std::to_string(r.status));
      thumb_bytes = r.body.size();
      (p == port ? direct : relayed).push_back(ms);
    }
  }
  std::printf("thumbnail (%zu bytes), %d requests each, one connection per request:\n", thumb_bytes, kRequests);
  std::printf("  direct:  median %.3f ms, p99 %.3f ms\n", pct(direct, 0.5), pct(direct, 0.99));
  std::printf("  relayed: median %.3f ms, p99 %.3f ms\n", pct(relayed, 0.5), pct(relayed, 0.99));
  std::printf("  ratio relayed/direct: median %.2f, p99 %.2f\n", pct(relayed, 0.5) / pct(direct, 0.5),
              pct(relayed, 0.99) / pct(direct, 0.99));

  size_t big_size = fs::file_size(big);
  std::string target = "/api/image/" + std::to_string(big_id) + "?t=" + token;
  for (uint16_t p : {port, relay_port}) {
    long rss_before = status_kib(h.pid(), "VmRSS");
    // The peak is reset for each path, so the relayed figure does not inherit the direct one's.
    // The temporary stream closes at the end of the statement, so the reset is done before the
    // timer starts.
    std::ofstream(std::string("/proc/") + std::to_string(h.pid()) + "/clear_refs") << "5";
    auto t0 = Clock::now();
    Conn c(p);
    c.send(request_text("GET", target, {}, ""));
    auto reply = read_reply(c, 300000);
    double ms = ms_since(t0);
    if (!reply) throw std::runtime_error("no reply for the big image");
    Reply& r = *reply;
    long hwm = status_kib(h.pid(), "VmHWM");
    // The length is compared with the file on disk, so a reply that was cut short stops the run
    // instead of showing up as a fast time.
    if (r.status != 200 || r.body.size() != big_size)
      throw std::runtime_error("big image: status " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " bytes: " + r.body.substr(0, 300));
    std::printf("%s image of %.1f MiB: %.0f ms; harness RSS before %.1f MiB, peak during %.1f MiB (+%.1f MiB)\n",
                p == port ? "direct " : "relayed", big_size / 1048576.0, ms, rss_before / 1024.0, hwm / 1024.0,
                (hwm - rss_before) / 1024.0);
  }
  // The share ends while the relay is still up; only then is the relay stopped.
  h.ok("share_stop");
  relay.reset();
  return 0;
}
