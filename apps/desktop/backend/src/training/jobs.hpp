#pragma once
// The running training job and the persistent predictor process.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tagloom::training {

struct TrainingJob {
  int64_t run_id = 0;
  // Lock-protected child handle; filled in by the training area.
  std::shared_ptr<std::mutex> child_mu = std::make_shared<std::mutex>();
};

struct Jobs {
  static constexpr const char* kTypeName = "std::sync::Arc<tloom_lib::training::Jobs>";
  std::mutex mu;
  std::optional<TrainingJob> running;
};

struct Predictor {
  static constexpr const char* kTypeName = "tloom_lib::training::Predictor";
  std::mutex mu;
};

// Takes the predictor out, asks it to quit and kills it without waiting. Never fails.
void stop_predictor(Predictor& p);
// Kills the running training process, leaving the job recorded.
void kill_training(Jobs& jobs);

}  // namespace tagloom::training
