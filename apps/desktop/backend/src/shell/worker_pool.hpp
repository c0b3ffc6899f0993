/*
 * Workers started by the constructor take tasks from one queue in posting order, sharing the queue
 * and the stop flag under one mutex. Stopping sets the flag, wakes every worker and joins them
 * once the queue is drained.
 */
#pragma once
// A fixed number of threads over one queue: scheme requests never start a thread each.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tagloom::shell {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      // A task posted after stopping began is dropped without notice to the caller.
      if (stopping_) return;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  size_t thread_count() const { return threads_.size(); }
  // Runs what is queued, then joins.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Awake with an empty queue means stopping, so queued tasks still run before a worker
      // leaves.
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while the task runs, so other workers can proceed and the task itself may post.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tagloom::shell
