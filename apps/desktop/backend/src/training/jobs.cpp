#include "training/jobs.hpp"

#include <signal.h>

namespace tagloom::training {

void Worker::terminate_locked() {
  if (!child || child->reaped()) return;
  terminated = true;
  child->kill_group(SIGKILL);
}

bool Worker::exited() {
  std::lock_guard lock(mu);
  if (!child) return false;
  auto r = child->try_wait();
  return r && r->has_value();
}

void stop_predictor(Predictor& p) { std::lock_guard lock(p.mu); }

void kill_training(Jobs& jobs) {
  std::lock_guard lock(jobs.mu);
  jobs.closing = true;
  if (!jobs.running) return;
  auto worker = jobs.running->child;
  std::lock_guard child_lock(worker->mu);
  worker->terminate_locked();
}

void Jobs::follower_done() {
  {
    std::lock_guard lock(mu);
    --followers;
  }
  followers_done.notify_all();
}

bool wait_for_followers(Jobs& jobs, std::chrono::milliseconds limit) {
  std::unique_lock lock(jobs.mu);
  return jobs.followers_done.wait_for(lock, limit, [&] { return jobs.followers == 0; });
}

}  // namespace tagloom::training
