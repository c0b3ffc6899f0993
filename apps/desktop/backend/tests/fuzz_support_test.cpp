// The fuzz targets' own plumbing, where a fault would pass for a finding.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "../fuzz/fuzz_check.hpp"

namespace fuzz_support_test {

using namespace std::chrono_literals;

std::atomic<int> signals{0};
void on_signal(int) { ++signals; }

// A listener whose queue is full makes the next connect wait for the kernel's retry; a signal
// without SA_RESTART (as libFuzzer's timer is) cuts that wait short with EINTR.
TEST(FuzzSupport, AConnectCutShortByASignalStillConnects) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const uint16_t port = ntohs(at.sin_port);
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(tagloom::fuzz::connect_loopback(queued, port), 0);

  struct sigaction act {}, old{};
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  const pthread_t self = ::pthread_self();
  std::thread poke([&] {
    std::this_thread::sleep_for(150ms);
    ::pthread_kill(self, SIGUSR1);
    // Room in the queue again: the kernel's next try gets through.
    std::this_thread::sleep_for(100ms);
    int a = ::accept(listener, nullptr, nullptr);
    if (a >= 0) ::close(a);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = tagloom::fuzz::connect_loopback(fd, port);
  poke.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(signals.load(), 1);
  EXPECT_EQ(err, 0) << std::strerror(err);
  for (int s : {fd, queued, listener}) ::close(s);
}

}  // namespace fuzz_support_test
