/*
 * Keeps the texts and the closed flag under one mutex, with one condition variable for readers
 * short of a text and another for writers short of room. Notifications go out after the mutex is
 * released, so a woken thread does not run straight into it. A push or pop wakes one waiter
 * because it adds one text or frees one slot; closing wakes them all.
 */
#include "share/text_queue.hpp"

namespace tagloom::share {

// The text is forwarded after both checks, so a refused rvalue has not been moved from.
template <class S>
TextQueue::Push TextQueue::try_push_impl(S&& text) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::Closed;
    if (texts_.size() >= capacity_) return Push::Full;
    texts_.push_back(std::forward<S>(text));
  }
  item_cv_.notify_one();
  wake.notify();
  return Push::Done;
}

TextQueue::Push TextQueue::try_push(const std::string& text) { return try_push_impl(text); }
TextQueue::Push TextQueue::try_push(std::string&& text) { return try_push_impl(std::move(text)); }

TextQueue::Push TextQueue::push(std::string text, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& give_up) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  {
    std::unique_lock lock(mu_);
    while (!closed_ && texts_.size() >= capacity_) {
      // Runs with mu_ held, so the callback must not call this queue.
      if (give_up && give_up()) return Push::Full;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Push::Full;
      // Sleeps for the shorter of 50 ms and the time left: with 20 ms to go it waits until the
      // deadline, with 10 s to go it wakes after 50 ms to ask give_up again.
      room_cv_.wait_until(lock, deadline - now < kPoll ? deadline : now + kPoll);
    }
    if (closed_) return Push::Closed;
    texts_.push_back(std::move(text));
  }
  item_cv_.notify_one();
  wake.notify();
  return Push::Done;
}

// The caller passes in a lock it already holds, so its check for a text and the removal are one
// step.
std::optional<std::string> TextQueue::take_front(std::unique_lock<std::mutex> lock) {
  if (texts_.empty()) return std::nullopt;
  std::string out = std::move(texts_.front());
  texts_.pop_front();
  lock.unlock();
  room_cv_.notify_one();
  wake.notify();
  return out;
}

std::optional<std::string> TextQueue::try_pop() { return take_front(std::unique_lock(mu_)); }

std::optional<std::string> TextQueue::pop() {
  std::unique_lock lock(mu_);
  // Closing also ends the wait; take_front then still hands out a queued text, or nothing if there
  // is none.
  item_cv_.wait(lock, [&] { return !texts_.empty() || closed_; });
  return take_front(std::move(lock));
}

void TextQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  item_cv_.notify_all();
  room_cv_.notify_all();
  wake.notify();
}

void TextQueue::abandon() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    texts_.clear();
  }
  item_cv_.notify_all();
  room_cv_.notify_all();
  wake.notify();
}

void TextQueue::clear() {
  {
    std::lock_guard lock(mu_);
    texts_.clear();
  }
  room_cv_.notify_all();
}

bool TextQueue::finished() const {
  std::lock_guard lock(mu_);
  return closed_ && texts_.empty();
}

bool TextQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t TextQueue::size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

}  // namespace tagloom::share
