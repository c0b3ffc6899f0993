#pragma once
// A bounded first-in first-out queue of texts shared between threads. The sending side ends it
// with close() (what is queued is still handed out); the receiving side ends it with abandon()
// (what is queued is dropped and every later push fails).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tagloom::share::relay {

class TextQueue {
 public:
  enum class Push { ok, full, closed };

  explicit TextQueue(size_t capacity) : capacity_(capacity) {}

  // Called after every push and every close, on the pushing or closing thread; it only hands
  // the news on (posts to an executor).
  void set_notify(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    notify_ = std::move(fn);
  }

  Push try_push(std::string text) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Push::closed;
      if (items_.size() >= capacity_) return Push::full;
      items_.push_back(std::move(text));
      fn = notify_;
    }
    item_cv_.notify_one();
    if (fn) fn();
    return Push::ok;
  }

  // Waits for room; false when the queue is closed, or when `give_up` says so (checked at least
  // every `poll`).
  bool push(std::string text, const std::function<bool()>& give_up = {},
            std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      while (!closed_ && items_.size() >= capacity_) {
        if (give_up && give_up()) return false;
        room_cv_.wait_for(lock, poll);
      }
      if (closed_) return false;
      items_.push_back(std::move(text));
      fn = notify_;
    }
    item_cv_.notify_one();
    if (fn) fn();
    return true;
  }

  std::optional<std::string> try_pop(bool* ended = nullptr) {
    std::lock_guard lock(mu_);
    if (ended) *ended = items_.empty() && closed_;
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    room_cv_.notify_one();
    return text;
  }

  // The next text, or nothing once the queue is closed and empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mu_);
    item_cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    room_cv_.notify_one();
    return text;
  }

  void close() { end(false); }
  void abandon() { end(true); }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void end(bool drop) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (drop) items_.clear();
      fn = notify_;
    }
    item_cv_.notify_all();
    room_cv_.notify_all();
    if (fn) fn();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable item_cv_, room_cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
  std::function<void()> notify_;
};

}  // namespace tagloom::share::relay
