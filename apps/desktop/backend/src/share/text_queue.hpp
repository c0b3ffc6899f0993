#pragma once
// A bounded first-in first-out queue of texts between the two sides of a member socket, or a
// relay connection's frames. Either side may close it: pushes fail from then on, pops still
// drain what is queued; abandon() also drops what is queued. Coroutines watch it through `wake`
// (every push, pop and close notifies; the callbacks only hand work on); threads use the
// blocking push() and pop().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "share/session.hpp"

namespace tagloom::share {

class TextQueue {
 public:
  explicit TextQueue(size_t capacity) : capacity_(capacity) {}
  enum class Push { Done, Full, Closed };

  // The text goes in only when there is room; otherwise `text` is left as it was, so the caller
  // can try again with it.
  Push try_push(const std::string& text);
  Push try_push(std::string&& text);
  // Waits for room until `deadline` (Full after it), or until `give_up` says so (asked at least
  // every 50 ms).
  Push push(std::string text,
            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
            const std::function<bool()>& give_up = {});

  std::optional<std::string> try_pop();
  // Waits for a text; nothing once the queue is closed and empty.
  std::optional<std::string> pop();

  void close();
  // Closed and emptied: the receiving side stops taking.
  void abandon();
  void clear();
  // Closed and nothing left to pop.
  bool finished() const;
  bool closed() const;
  size_t size() const;

  Wakeups wake;

 private:
  template <class S>
  Push try_push_impl(S&& text);
  // Takes the oldest text, if any, then lets go of the lock and tells the writers there is room.
  std::optional<std::string> take_front(std::unique_lock<std::mutex> lock);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable item_cv_, room_cv_;
  std::deque<std::string> texts_;
  bool closed_ = false;
};

}  // namespace tagloom::share
