#include "share/server/pools.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "share/server/limits.hpp"

namespace tagloom::share {

// Never destroyed: a task still running at exit must not make the exit wait for it. Half the
// cores: each request wakes a sleeping pool thread, and fewer, busier threads sleep less often
// (with one per core the share served a fifth fewer thumbnails for more processor time).
boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 4, 8));
  return *pool;
}

boost::asio::thread_pool& ai_pool() {
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

boost::asio::thread_pool& sign_in_pool() {
  static auto* pool = new boost::asio::thread_pool(std::clamp<unsigned>(std::thread::hardware_concurrency() / 8, 1, 2));
  return *pool;
}

namespace {
std::mutex limits_mu;
ServerLimits current_limits;
}  // namespace

ServerLimits server_limits() {
  std::lock_guard lock(limits_mu);
  return current_limits;
}

void set_server_limits(const ServerLimits& limits) {
  std::lock_guard lock(limits_mu);
  current_limits = limits;
}

}  // namespace tagloom::share
