#pragma once
// The running training job and the persistent predictor process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "support/process.hpp"

namespace tagloom::training {

// A training worker behind its own lock (the worker lock). Empty until the process has started.
struct Worker {
  std::mutex mu;
  std::optional<Child> child;
  // Set when the program itself ended the worker (stop watchdog, exit), whose end then reads
  // as exit code 1.
  bool terminated = false;

  // SIGKILL to the worker's process group. Call with `mu` held.
  void terminate_locked();
  // Whether the worker has ended; a failed check counts as running. Takes `mu`.
  bool exited();
};

struct TrainingJob {
  std::filesystem::path dir;  // the run folder
  // -1 while a start holds the slot but has not inserted its row yet.
  int64_t run_id = -1;
  std::shared_ptr<Worker> child = std::make_shared<Worker>();
};

struct Jobs {
  static constexpr const char* kTypeName = "std::sync::Arc<tloom_lib::training::Jobs>";
  std::mutex mu;
  // Held from the moment a start reserves it until the monitor clears it.
  std::optional<TrainingJob> running;
  // How many one-second checks a stop watchdog makes before it ends the worker.
  int stop_checks = 60;
  // Set by kill_training at exit: a start still exporting then ends the worker it starts, and a
  // run that ends without a final message is recorded "interrupted".
  bool closing = false;
  // Threads that follow a worker (monitor, stderr reader) and have not returned yet.
  int followers = 0;
  std::condition_variable followers_done;

  // Called by each follower as its last step.
  void follower_done();
};

struct Predictor {
  static constexpr const char* kTypeName = "tloom_lib::training::Predictor";
  std::mutex mu;
};

// Takes the predictor out, asks it to quit and kills it without waiting. Never fails.
void stop_predictor(Predictor& p);
// Kills the running training process, leaving the job recorded; a worker that a start in flight
// launches afterwards is ended by that start.
void kill_training(Jobs& jobs);
// Waits until no thread follows a worker any more, at most `limit`; true when none is left.
bool wait_for_followers(Jobs& jobs, std::chrono::milliseconds limit);

}  // namespace tagloom::training
