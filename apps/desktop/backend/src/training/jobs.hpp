#pragma once
// The running training job and the persistent predictor process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// The running "serve" worker. Its output is read through `buf`, which outlives single requests:
// lines written after one reply belong to the next request.
struct PredictorProcess {
  Child child;
  Fd stdin_fd;
  Fd stdout_fd;
  std::string buf;  // bytes read but not yet taken as a line
  size_t pos = 0;
  bool eof = false;
};

struct Predictor {
  static constexpr const char* kTypeName = "tloom_lib::training::Predictor";
  // The request lock: held by a request for its whole run, and around every change of `slot`.
  std::mutex mu;
  std::optional<PredictorProcess> slot;
  // Time spent blocked on the worker's output, summed over all requests; for measurements.
  // Under `mu`.
  uint64_t read_wait_ns = 0;

  // The kill handle, so a stop never waits behind a request that hangs. `group` is the process
  // group of the child in the slot while it is unreaped (a reaped group id may be reused), and
  // `quit_fd` its stdin. Both change only with `kill_mu` held, as do the reaping and closing.
  std::mutex kill_mu;
  pid_t group = -1;
  int quit_fd = -1;
  // Counts stops: a request that began before a stop kills the process it starts.
  uint64_t stops = 0;
};

// Takes the predictor out (or, while a request runs, ends its process so that the request fails
// at once), asks it to quit and kills its group without waiting for it. Never fails.
void stop_predictor(Predictor& p);
// Empties the slot: the record's process group is killed, reaped and its pipes closed. Call with
// `p.mu` held.
void discard_predictor_locked(Predictor& p);
// Kills the running training process, leaving the job recorded; a worker that a start in flight
// launches afterwards is ended by that start.
void kill_training(Jobs& jobs);
// Waits until no thread follows a worker any more, at most `limit`; true when none is left.
bool wait_for_followers(Jobs& jobs, std::chrono::milliseconds limit);

}  // namespace tagloom::training
