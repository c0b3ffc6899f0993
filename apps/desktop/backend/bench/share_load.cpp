// The collaboration server under load: wrk, 64 connections for 30 s, on /api/thumb/{id}?t= over 500
// thumbnails of a share started in tagloom-harness, against nginx serving the same .cache/thumbs
// files on loopback in the same run. While ours is loaded a second wrk posts list_image_ids and
// reports its p99; the harness's resident size is sampled from /proc at 10 s and at the end. Then a
// member's thumbnail p99 alone and while a second wrk floods /api/login with wrong passwords, in
// small bodies and in bodies of 2 MiB (target: at most 3 times the p99 alone), and while 10,000 half-sent requests are held open
// (the harness's open descriptors show how many of them the server really keeps).
// Needs wrk and nginx-light (Debian packages). Release build:
//   build/release: cmake --build . --target tagloom-harness bench_share_load -j3 && ./bench_share_load
// `--ratio-only` stops after the nginx comparison.
#include "build_paths.hpp"
#include <sys/types.h>
#include <turbojpeg.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/harness_client.hpp"
#include "../tests/share_client.hpp"
#include "support/db.hpp"

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

constexpr int kImages = 500;
constexpr int kSeconds = 30;

std::string jpeg(int i) {
  const int w = 640, h = 480;
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 200 / w + (i >> 8) * 40);
      p[1] = static_cast<unsigned char>((y + i * 7) & 255);
      p[2] = static_cast<unsigned char>((i * 37 + x / 16) & 255);
    }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0)
    throw std::runtime_error("jpeg");
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

// Descriptors the process has open: what the server really holds of a flood.
long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A wrk Lua script that cycles through `paths`; done() prints one RESULT line.
void write_script(const fs::path& file, const std::vector<std::string>& paths, const std::string& extra) {
  std::ofstream f(file);
  f << "local paths = {\n";
  for (auto& p : paths) f << "  \"" << p << "\",\n";
  f << "}\nlocal i = 0\n" << extra
    << "request = function()\n  i = i + 1\n  return wrk.format(nil, paths[(i % #paths) + 1])\nend\n"
       "done = function(s, lat, req)\n"
       "  local e = s.errors\n"
       "  io.write(string.format(\"RESULT %d %d %d %d %d %d %d %.0f %.0f\\n\", s.requests, s.duration,\n"
       "    e.connect, e.read, e.write, e.status, e.timeout, lat:percentile(50), lat:percentile(99)))\n"
       "end\n";
}

struct WrkResult {
  long requests = 0, duration_us = 0, errors = 0;
  double p50_us = 0, p99_us = 0;
  double rps() const { return duration_us ? requests * 1e6 / duration_us : 0; }
};

struct Wrk {
  FILE* pipe = nullptr;
  Wrk(int threads, int conns, const fs::path& script, const std::string& url, int seconds = kSeconds) {
    std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                      std::to_string(seconds) + "s -s '" + script.string() + "' '" + url + "' 2>&1";
    pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run wrk");
  }
  WrkResult finish() {
    WrkResult r;
    char buf[4096];
    std::string all;
    while (std::fgets(buf, sizeof buf, pipe)) all += buf;
    ::pclose(pipe);
    auto at = all.find("RESULT ");
    if (at == std::string::npos) throw std::runtime_error("wrk said: " + all);
    std::istringstream in(all.substr(at + 7));
    long c, rd, wr, st, to;
    in >> r.requests >> r.duration_us >> c >> rd >> wr >> st >> to >> r.p50_us >> r.p99_us;
    r.errors = c + rd + wr + st + to;
    return r;
  }
};

// One member browsing thumbnails, alone and while 64 connections post wrong passwords for the
// same member, first as small bodies, then as bodies of 2 MiB: tries over the budget are refused
// unhashed after a fixed wait, and a body beyond the sign-in's 4 KiB is refused from its head, so
// the member's p99 should hardly move.
void sign_in_flood_figure(const fs::path& dir, const std::string& base, const std::vector<std::string>& thumbs) {
  constexpr int kFloodSeconds = 20;
  write_script(dir / "member.lua", thumbs, "");
  write_script(dir / "guess.lua", {"/api/login"},
               "wrk.method = \"POST\"\nwrk.body = '{\"name\":\"ann\",\"password\":\"wrong\"}'\n"
               "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
  write_script(dir / "guess_big.lua", {"/api/login"},
               "wrk.method = \"POST\"\nwrk.body = '{\"name\":\"ann\",\"password\":\"' .. string.rep('x', 2 * 1024 * 1024) .. "
               "'\"}'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n");
  WrkResult alone = Wrk(1, 1, dir / "member.lua", base, kFloodSeconds).finish();
  std::printf("member thumbnails alone:         %.0f req/s, %ld errors, p50 %.0f us, p99 %.0f us\n", alone.rps(),
              alone.errors, alone.p50_us, alone.p99_us);
  for (const char* kind : {"small", "2 MiB"}) {
    bool big = std::string(kind) != "small";
    Wrk flood(4, 64, dir / (big ? "guess_big.lua" : "guess.lua"), base, kFloodSeconds + 2);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    WrkResult under = Wrk(1, 1, dir / "member.lua", base, kFloodSeconds).finish();
    WrkResult guesses = flood.finish();
    std::printf("member thumbnails, %s login flood: %.0f req/s, %ld errors, p50 %.0f us, p99 %.0f us\n", kind, under.rps(),
                under.errors, under.p50_us, under.p99_us);
    std::printf("%s login flood: %.0f tries/s (all refused: %s)\n", kind, guesses.rps(),
                guesses.errors == guesses.requests ? "yes" : "no");
    std::printf("p99 ratio under the %s flood: %.2f (target <= 3)\n", kind,
                alone.p99_us > 0 ? under.p99_us / alone.p99_us : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --ratio-only: stop after the nginx comparison (for quick A/B runs and profiles).
  const bool ratio_only = argc > 1 && std::string(argv[1]) == "--ratio-only";
  // Each figure shows as it is measured, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TempDir home;
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // One wrk of 64 connections and one of 4 come from the one loopback address here.
  Harness h{home.path(), {{"TAGLOOM_TEST_SHARE_CAPS", "0,128"}}};
  fs::path folder = h.ok("create_project", {{"parent", home.path().string()}, {"name", "Load"}, {"task", "detect"}})["path"]
                        .get<std::string>();
  fs::create_directories(home / "pictures");
  json paths = json::array();
  for (int i = 0; i < kImages; ++i) {
    fs::path p = home / "pictures" / ("p" + std::to_string(i) + ".jpg");
    std::ofstream(p, std::ios::binary) << jpeg(i);
    paths.push_back(p.string());
  }
  json imported = h.ok("import_images", {{"paths", paths}, {"copy", false}});
  std::vector<int64_t> ids;
  json listed = h.ok("list_images", {{"offset", 0}, {"limit", kImages}});
  for (auto& it : listed["items"]) ids.push_back(it["id"]);
  if (ids.size() != kImages) throw std::runtime_error("imported " + std::to_string(ids.size()) + ": " + dump_json(imported).substr(0, 2000));
  int64_t member = h.ok("team_add_member", {{"name", "ann"}, {"role", "annotator"}, {"password", "pw-ann"}})["id"];
  {
    auto db = *support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
    auto r = db.exec_batch(("UPDATE images SET assignee = " + std::to_string(member)).c_str());
    if (!r) throw std::runtime_error(r.error().cause);
  }
  uint16_t port = free_port();
  h.ok("share_start", {{"options", {{"port", port}}}});
  auto login = post_json(port, "/api/login", {{"name", "ann"}, {"password", "pw-ann"}});
  if (login.status != 200) throw std::runtime_error("login: " + login.body);
  std::string token = login.j()["token"];

  std::vector<std::string> ours;
  for (int64_t id : ids) {
    std::string target = "/api/thumb/" + std::to_string(id) + "?t=" + token;
    auto r = http(port, "GET", target);
    if (r.status != 200) throw std::runtime_error("thumb " + std::to_string(id) + ": " + std::to_string(r.status));
    ours.push_back(target);
  }
  std::vector<std::string> theirs;
  fs::path thumbs = folder / ".cache" / "thumbs";
  for (auto& e : fs::recursive_directory_iterator(thumbs))
    if (e.is_regular_file()) theirs.push_back("/thumbs/" + fs::relative(e.path(), thumbs).string());
  std::printf("thumbnails: %zu files under .cache/thumbs, %s bytes for the first\n", theirs.size(),
              std::to_string(fs::file_size(thumbs / theirs[0].substr(8))).c_str());

  fs::path ng = home / "nginx";
  fs::create_directories(ng);
  uint16_t ng_port = free_port();
  std::ofstream(ng / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes auto;\n"
                                   << "pid " << (ng / "nginx.pid").string() << ";\nerror_log " << (ng / "error.log").string()
                                   << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                                   << "  client_body_temp_path " << ng.string() << ";\n  proxy_temp_path " << ng.string()
                                   << ";\n  fastcgi_temp_path " << ng.string() << ";\n  uwsgi_temp_path " << ng.string()
                                   << ";\n  scgi_temp_path " << ng.string() << ";\n"
                                   << "  server {\n    listen 127.0.0.1:" << ng_port << ";\n    location /thumbs/ { alias "
                                   << thumbs.string() << "/; default_type image/jpeg; }\n  }\n}\n";
  if (std::system(("nginx -p '" + ng.string() + "' -c '" + (ng / "nginx.conf").string() + "'").c_str()) != 0)
    throw std::runtime_error("nginx did not start");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  write_script(ng / "theirs.lua", theirs, "");
  write_script(ng / "ours.lua", ours, "");
  write_script(ng / "list.lua", {"/api/call/list_image_ids"},
               "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
               "wrk.headers[\"Authorization\"] = \"Bearer " + token + "\"\n");

  WrkResult n = Wrk(4, 64, ng / "theirs.lua", "http://127.0.0.1:" + std::to_string(ng_port)).finish();
  std::system(("kill $(cat '" + (ng / "nginx.pid").string() + "')").c_str());

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  long rss0 = rss_kib(h.pid());
  std::printf("harness pid %d, loaded from now for %d s\n", static_cast<int>(h.pid()), kSeconds);
  std::fflush(stdout);
  Wrk load(4, 64, ng / "ours.lua", base);
  Wrk list(1, 4, ng / "list.lua", base);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long rss10 = rss_kib(h.pid()), rss_max = rss10;
  for (int t = 11; t < kSeconds; ++t) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_max = std::max(rss_max, rss_kib(h.pid()));
  }
  long rss30 = rss_kib(h.pid());
  WrkResult o = load.finish();
  WrkResult l = list.finish();

  std::printf("nginx:  %.0f req/s, %ld requests, %ld errors, p50 %.0f us, p99 %.0f us\n", n.rps(), n.requests, n.errors,
              n.p50_us, n.p99_us);
  std::printf("ours:   %.0f req/s, %ld requests, %ld errors, p50 %.0f us, p99 %.0f us\n", o.rps(), o.requests, o.errors,
              o.p50_us, o.p99_us);
  std::printf("ratio:  %.2f (target >= 0.5)\n", o.rps() / n.rps());
  std::printf("list_image_ids under load: %.0f req/s, %ld errors, p50 %.0f us, p99 %.0f us\n", l.rps(), l.errors, l.p50_us,
              l.p99_us);
  std::printf("harness RSS: before %ld KiB, at 10 s %ld KiB, at 29 s %ld KiB (max %ld), change %+.1f %%\n", rss0, rss10,
              rss30, rss_max, 100.0 * (rss30 - rss10) / rss10);

  if (ratio_only) {
    h.ok("share_stop");
    return 0;
  }
  sign_in_flood_figure(ng, base, ours);

  // Connection flood: 10,000 half-sent requests held from 160 loopback addresses (under the
  // per-address cap each) and opened again as the server lets them go, while a member's wrk
  // asks for thumbnails (target: no failed member request).
  {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    constexpr int kHeld = 10'000, kAddresses = 160;
    WrkResult calm = Wrk(1, 8, ng / "ours.lua", base).finish();
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0}, refused{0};
    std::atomic<int> held_now{0};
    std::thread flood([&] {
      std::vector<std::unique_ptr<Conn>> held(kHeld);
      std::vector<std::string> from(kAddresses);
      for (int a = 0; a < kAddresses; ++a) from[a] = "127.0.1." + std::to_string(a + 1);
      while (!stop) {
        int alive = 0;
        for (int i = 0; i < kHeld && !stop; ++i) {
          if (held[i]) {
            pollfd pf{held[i]->fd(), POLLIN, 0};
            if (::poll(&pf, 1, 0) == 0) {
              ++alive;
              continue;
            }
            held[i].reset();
            ++refused;
          }
          try {
            held[i] = std::make_unique<Conn>(port, from[i % kAddresses].c_str());
            held[i]->send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
            ++opened;
            ++alive;
          } catch (const std::exception&) {
            held[i].reset();
          }
        }
        held_now = alive;
      }
    });
    while (opened < kHeld && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long fds_before = open_fds(h.pid());
    Wrk member(1, 8, ng / "ours.lua", base);
    long fds_max = fds_before;
    for (int t = 0; t < kSeconds - 1; ++t) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      fds_max = std::max(fds_max, open_fds(h.pid()));
    }
    WrkResult under = member.finish();
    int held_at_end = held_now;
    stop = true;
    flood.join();
    std::printf("thumbnails, 8 connections, unloaded: %.0f req/s, %ld errors, p50 %.0f us, p99 %.0f us\n", calm.rps(),
                calm.errors, calm.p50_us, calm.p99_us);
    std::printf("thumbnails, 8 connections, %d half-open held: %.0f req/s, %ld errors (target 0), p50 %.0f us, p99 %.0f us\n",
                kHeld, under.rps(), under.errors, under.p50_us, under.p99_us);
    std::printf("flood: %ld opened, %ld let go by the server, %d open at the end\n", opened.load(), refused.load(),
                held_at_end);
    std::printf("harness descriptors: %ld when the flood was up, at most %ld during the member's run\n", fds_before,
                fds_max);
  }
  h.ok("share_stop");
  return 0;
}
