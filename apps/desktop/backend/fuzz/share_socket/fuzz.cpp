// The share server's connection handling: the bytes of one connection sent to a running share on
// the loopback address, through its listener, the HTTP reading, the routes and the member
// WebSocket, then the sending side closed and whatever comes back read to the end. A member with
// a known token lets the seeds reach the signed-in routes and the socket. What comes back is
// HTTP, and never names the member's password or the host's project folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "app/startup.hpp"
#include "share/server/auth.hpp"
#include "share/server/limits.hpp"
#include "share/server/server.hpp"
#include "share/server/sign_in_guard.hpp"
#include "share/session.hpp"
#include "share/share.hpp"
#include "state/registry.hpp"
#include "team/member_store.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "fuzz-token-0001";
constexpr const char* kPassword = "fuzz-password-1";

struct Running {
  lib::HeadlessApp app;
  state::StateRegistry states;
  std::shared_ptr<share::Share> share = std::make_shared<share::Share>();
  std::shared_ptr<share::ShareSession> session;
  int64_t member_id = 0;
  std::string folder;
  uint16_t port = 0;
};

Running& running() {
  static Running* r = [] {
    auto* r = new Running;
    const fs::path root = fuzz::scratch_root();
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // Short waits: an input that stops midway costs the run a fraction of a second, not minutes.
    auto limits = share::server_limits();
    limits.silent_time = limits.header_time = limits.body_time = limits.idle_time = limits.write_time =
        std::chrono::milliseconds(300);
    limits.socket_drain_time = std::chrono::milliseconds(50);
    limits.connections_per_address = limits.connections;
    share::set_server_limits(limits);
    auto policy = share::sign_in_policy();
    policy.first_delay = policy.max_delay = policy.refusal_wait = std::chrono::milliseconds(1);
    share::set_sign_in_policy(policy);

    app::register_states(r->states);
    FUZZ_CHECK(app::setup_app(r->states, r->app).has_value());
    fs::create_directories(root / "projects");
    auto project = images::create_project_dir(root / "projects", "shared", "detect");
    FUZZ_CHECK(project.has_value());
    r->folder = (*project)->folder.string();
    auto member = team::add_member(**project, "ann", "annotator", kPassword);
    FUZZ_CHECK(member.has_value());
    {
      // An image given to the member whose file is missing: its routes answer with an error that
      // must not name the host's folder.
      auto [lock, db] = (*project)->lock();
      FUZZ_CHECK(db.execute("INSERT INTO images (id, path, width, height, hash, created_at, assignee) VALUES "
                            "(1, 'images/a.png', 64, 48, '00112233445566778899aabbccddeeff', 0, ?1)",
                            member->id).has_value());
    }
    share::ShareOptions options;
    options.allowAi = false;  // no model worker is started for a fuzzed call
    options.shareId = "fuzz01";
    r->member_id = member->id;
    r->session = std::make_shared<share::ShareSession>(r->app, *project, options);
    FUZZ_CHECK(share::start_share_server(r->session, &r->states, 0).has_value());
    r->port = r->session->port;
    share::install_share_session(r->share, r->session);
    std::atexit([] {
      running().session.reset();
      share::stop_share(*running().share, running().app);
      share::wait_for_share_threads(std::chrono::seconds(3));
    });
    return r;
  }();
  return *r;
}

// Sends `in`, closes the sending side and reads until the server closes (or goes quiet).
std::string exchange(uint16_t port, std::string_view in) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  if (int err = fuzz::connect_loopback(fd, port); err != 0) {
    std::fprintf(stderr, "connect to 127.0.0.1:%u failed: %s (errno %d)\n", unsigned(port), std::strerror(err), err);
    FUZZ_CHECK(err == 0);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool closed_send = false;
  char buf[16384];
  for (;;) {
    if (sent == in.size() && !closed_send) {
      ::shutdown(fd, SHUT_WR);
      closed_send = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (closed_send ? 0 : POLLOUT)), 0};
    // Well past the server's own time-outs: a connection it keeps open after that is its to explain.
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = in.size();  // the server is done reading
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Running& r = running();
  {
    // Given again for every input: one that signs out must not lock the rest out.
    std::lock_guard lock(r.session->tokens_mu);
    r.session->tokens[share::token_key(kToken)] = r.member_id;
  }
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string reply = exchange(r.port, in);
  if (!reply.empty()) FUZZ_CHECK(reply.starts_with("HTTP/1."));
  FUZZ_CHECK(reply.find(kPassword) == std::string::npos || in.find(kPassword) != std::string_view::npos);
  FUZZ_CHECK(reply.find(r.folder) == std::string::npos || in.find(r.folder) != std::string_view::npos);
  return 0;
}
