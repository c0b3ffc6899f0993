/*
 * Finds a command by name and runs it on a growing pool of threads, or at once on the caller's
 * thread when it is marked in place.
 */
#include "commands/dispatcher.hpp"

namespace tagloom::commands {

void TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // A woken thread still counts as idle until it takes its task, so idle threads are compared with
  // queued tasks: 1 idle and 2 queued starts another.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { worker(); });
  cv_.notify_one();
}

void TaskPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void TaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined without it, because workers need the mutex to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool Dispatcher::invoke(Call call) {
  const Command* cmd = table_.find(call.name);
  if (!cmd) return false;
  if (cmd->in_place) {
    cmd->run(ctx_, call.args ? &*call.args : nullptr, call.respond);
    return true;
  }
  // Arguments are decoded on the pool, never on the caller's (main) thread.
  pool_.post([this, cmd, call = std::move(call)]() mutable {
    cmd->run(ctx_, call.args ? &*call.args : nullptr, call.respond);
  });
  return true;
}

}  // namespace tagloom::commands
