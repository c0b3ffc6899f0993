#pragma once
// A wake-up for one coroutine: notify() from any thread, wait() on the coroutine's executor.
// Waits are capped, so a wake-up lost to a race costs at most the cap.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tagloom::share {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex);
  ~Signal();
  // A callable for Wakeups that stays safe to call after this Signal is gone.
  std::function<void()> notifier() const;
  void notify() const;
  // Returns at once when notified since the last wait; else on the next notify, `deadline` or
  // the cap, whichever comes first.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tagloom::share
