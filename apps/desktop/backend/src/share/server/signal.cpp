/*
 * Wakes a coroutine by setting a flag and cancelling its timer on the timer's own executor, since
 * a timer must not be used from several threads at once. The state is shared, so a posted cancel
 * may outlive the Signal.
 */
#include "share/server/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tagloom::share {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kWaitCap{250};

struct Signal::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::atomic<bool> pending{false};
  std::mutex mu;
  bool alive = true;
};

namespace {
void wake(const std::shared_ptr<Signal::State>& s) {
  s->pending = true;
  std::lock_guard lock(s->mu);
  if (!s->alive) return;
  asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
}
}  // namespace

Signal::Signal(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

Signal::~Signal() {
  std::lock_guard lock(state_->mu);
  // Set under the mutex that `wake` holds while posting, so nothing is posted once the destructor
  // has returned.
  state_->alive = false;
}

std::function<void()> Signal::notifier() const {
  std::weak_ptr<State> weak = state_;
  return [weak] {
    if (auto s = weak.lock()) wake(s);
  };
}

void Signal::notify() const { wake(state_); }

asio::awaitable<void> Signal::wait(std::chrono::steady_clock::time_point deadline) {
  if (state_->pending.exchange(false)) co_return;
  auto cap = std::chrono::steady_clock::now() + kWaitCap;
  state_->timer.expires_at(deadline < cap ? deadline : cap);
  auto [ec] = co_await state_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // Spends a notify that came during the wait, so the next wait does not return at once for it.
  state_->pending = false;
}

}  // namespace tagloom::share
