#pragma once
// What one connection may send and how long it may take.
#include <chrono>
#include <cstddef>

namespace tagloom::share {

// What a member's socket may send besides its messages' size.
struct FrameLimits {
  // Frames of one message (a browser sends each of ours as one).
  size_t frames_per_message = 64;
  // From a message's first frame to its last; checked as bytes arrive, and a peer that sends
  // nothing meets the socket's idle time-out.
  std::chrono::milliseconds message_time{10'000};
  // Control frames (ping, pong, close) within one window: a browser only answers our pings.
  size_t control_frames = 20;
  std::chrono::milliseconds control_window{10'000};
};

struct ServerLimits {
  size_t header_bytes = 16 * 1024;
  size_t body_bytes = 2 * 1024 * 1024;
  // A sign-in is a name and a password: anything longer is refused before it is read.
  size_t login_body_bytes = 4 * 1024;
  // A new connection that has sent nothing yet: browsers open one just before they use it.
  std::chrono::milliseconds silent_time{10'000};
  std::chrono::milliseconds header_time{30'000};
  std::chrono::milliseconds body_time{60'000};
  std::chrono::milliseconds idle_time{60'000};
  std::chrono::milliseconds write_time{30'000};
  // Open connections, all together (further held to half the descriptor limit) and per peer
  // address. A browser keeps about six connections and a socket per tab.
  size_t connections = 4096;
  size_t connections_per_address = 64;
  // A socket's idle time-out; pings go out at half of it, so a quiet but healthy browser stays.
  std::chrono::milliseconds socket_idle_time{60'000};
  // A member only sends "view" and "ping"; anything longer ends its socket.
  size_t socket_message_bytes = 4 * 1024;
  FrameLimits socket_frames;
  // Live sockets of one token and of one member; a new one beyond ends the oldest.
  size_t sockets_per_token = 6;
  size_t sockets_per_member = 12;
  // A socket's "view" takes effect at most this often; the newest one waiting is applied then.
  std::chrono::milliseconds view_interval{100};
  // How long an ended socket may take to hand over what is still queued.
  std::chrono::milliseconds socket_drain_time{500};
};

ServerLimits server_limits();
// Test programs only: shorter times for servers started afterwards.
void set_server_limits(const ServerLimits& limits);

}  // namespace tagloom::share
