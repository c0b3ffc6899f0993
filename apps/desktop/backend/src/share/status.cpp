/*
 * Collects what a running session holds (options, presence, relay state, held sign-ins) into one
 * record, turns it into JSON and sends it to the page as "share-status". Each part is copied under
 * its own lock, released before the next is taken, so the parts of one status can come from
 * slightly different moments. The send happens under the owning Share's mutex, which makes the
 * session's locks nest inside it. That mutex is not recursive, so a thread that holds it must not
 * call emit_share_status.
 */
#include "share/status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "lib/app_handle.hpp"
#include "share/events.hpp"
#include "share/session_api.hpp"
#include "support/time.hpp"

#ifndef TAGLOOM_LAN_PROBE_TARGET
// A public resolver; a UDP connect only picks the route and sends nothing.
#define TAGLOOM_LAN_PROBE_TARGET "1.1.1.1"
#endif

namespace tagloom::share {

namespace {
// Guards probe_target, which may be replaced while another thread is about to probe.
std::mutex probe_mu;
std::string probe_target = TAGLOOM_LAN_PROBE_TARGET;

// Connecting a UDP socket makes the kernel choose a route and with it a source address, which
// getsockname then reads back. A failure at one of the steps leaves the loopback text in place, so
// the result is never empty.
std::string probe_address() {
  std::string target;
  {
    std::lock_guard lock(probe_mu);
    target = probe_target;
  }
  const std::string fallback = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string out = fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, target.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    // A socket still at the wildcard address names no interface a browser could open, so that
    // counts as a failure too.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr != htonl(INADDR_ANY) && ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      out = text;
  }
  ::close(fd);
  return out;
}
}  // namespace

void set_lan_probe_target(std::string ipv4) {
  std::lock_guard lock(probe_mu);
  probe_target = std::move(ipv4);
}

std::vector<std::string> lan_addresses(uint16_t port) {
  return {"http://" + probe_address() + ":" + std::to_string(port) + "/"};
}

ShareStatus build_share_status(ShareSession& session) {
  ShareStatus s;
  s.running = true;
  {
    std::lock_guard lock(session.options_mu);
    s.options = session.options;
  }
  {
    std::lock_guard lock(session.presence_mu);
    s.online = list_presence(session.presence);
  }
  sort_presence(s.online);
  s.lanUrls = lan_addresses(session.port.load());
  {
    std::lock_guard lock(session.relay_mu);
    s.relay = session.relay;
  }
  // Both clocks are read once, before the loop, so the held entries share one base.
  auto now = session.now();
  auto unix_now = static_cast<int64_t>(unix_now_secs());
  for (auto& h : session.sign_ins.held(now)) {
    // h.last is on the session's clock, not in unix time, so its age is taken from the unix time
    // instead: a try 90 seconds ago at unix second 1000000 gives 999910. Fractions of a second are
    // dropped.
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - h.last).count();
    s.signInHeld.push_back(HeldSignIn{h.member, std::move(h.name), h.tries, unix_now - ago});
  }
  return s;
}

ShareStatus stopped_share_status(ShareOptions options) {
  ShareStatus s;
  s.options = std::move(options);
  return s;
}

json relay_status_json(const RelayStatus& relay) {
  return json{{"state", relay.state}, {"url", relay.url}, {"error", relay.error}};
}

json presence_status_json(const PresenceEntry& e) {
  json j = json::object();
  j["memberId"] = e.memberId;
  j["name"] = e.name;
  j["role"] = e.role;
  // The key is written as null rather than left out, so readers find it in each entry.
  j["imageId"] = e.imageId ? json(*e.imageId) : json(nullptr);
  j["since"] = e.since;
  return j;
}

json share_status_json(const ShareStatus& status) {
  json online = json::array();
  for (const auto& e : status.online) online.push_back(presence_status_json(e));
  json j = json::object();
  j["running"] = status.running;
  j["options"] = share_options_json(status.options);
  j["lanUrls"] = status.lanUrls;
  j["relay"] = relay_status_json(status.relay);
  j["online"] = std::move(online);
  json held = json::array();
  for (const auto& h : status.signInHeld)
    held.push_back(json{{"memberId", h.memberId}, {"name", h.name}, {"tries", h.tries}, {"last", h.last}});
  j["signInHeld"] = std::move(held);
  return j;
}

void emit_share_status(ShareSession& session) {
  std::shared_ptr<Share> owner;
  {
    // The shared pointer keeps the Share alive until the send is over, and owner_mu is free again
    // before the Share's mutex is taken.
    std::lock_guard lock(session.owner_mu);
    owner = session.owner.lock();
  }
  if (!owner) return;
  // Held across the send, as the stop holds it: a late status cannot follow {"running":false}.
  std::lock_guard lock(owner->mu);
  // A session that was stopped or replaced stays silent, or its status would overwrite that of its
  // successor.
  if (owner->session.get() != &session) return;
  (void)session.app->emit("share-status", share_status_json(build_share_status(session)));
}

}  // namespace tagloom::share
