#include "training/jobs.hpp"

namespace tagloom::training {

void stop_predictor(Predictor& p) { std::lock_guard lock(p.mu); }

void kill_training(Jobs& jobs) {
  std::lock_guard lock(jobs.mu);
  if (!jobs.running) return;
  std::lock_guard child_lock(*jobs.running->child_mu);
}

}  // namespace tagloom::training
