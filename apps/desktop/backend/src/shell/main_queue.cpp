/*
 * Collects tasks under one mutex and runs them in batches from a single pending GLib source.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace tagloom::shell {

namespace {
std::mutex mu;
std::deque<std::function<void()>> queue;
bool scheduled = false;
bool closed = false;

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(queue);
    scheduled = false;
  }
  // Runs without the lock, so a task may post another, which then waits for the next batch.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}
}  // namespace

void post_to_main(std::function<void()> task) {
  std::lock_guard lock(mu);
  if (closed) return;
  queue.push_back(std::move(task));
  if (!scheduled) {
    scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void close_main_queue() {
  // Declared before the lock, so dropped tasks are destroyed after it is released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu);
  closed = true;
  dropped.swap(queue);
}

}  // namespace tagloom::shell
