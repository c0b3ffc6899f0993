#pragma once
// What one connection may send and how long it may take.
#include <chrono>
#include <cstddef>

namespace tagloom::share {

struct ServerLimits {
  size_t header_bytes = 16 * 1024;
  size_t body_bytes = 2 * 1024 * 1024;
  std::chrono::milliseconds header_time{30'000};
  std::chrono::milliseconds body_time{60'000};
  std::chrono::milliseconds idle_time{60'000};
  std::chrono::milliseconds write_time{30'000};
  // A socket's idle time-out; pings go out at half of it, so a quiet but healthy browser stays.
  std::chrono::milliseconds socket_idle_time{60'000};
  size_t socket_message_bytes = 64 * 1024 * 1024;
  // How long an ended socket may take to hand over what is still queued.
  std::chrono::milliseconds socket_drain_time{500};
};

ServerLimits server_limits();
// Test programs only: shorter times for servers started afterwards.
void set_server_limits(const ServerLimits& limits);

}  // namespace tagloom::share
