#pragma once
// Follows a training worker to its end: its output, its status, the stop request and the
// notification when it ends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "support/line_tail.hpp"
#include "support/process.hpp"
#include "training/jobs.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::training {

// The run's log.txt, open for appending, shared by the two reader threads.
struct LogFile {
  std::mutex mu;
  Fd fd;
  // Writes the line and "\n" in one piece; a failure is ignored.
  void append(std::string_view line);
};

// The last standard error lines that passed the filter.
using StderrTail = LineTail<20>;

// Takes the run id and one message; runs on the monitor's thread.
using TrainEventFn = std::function<void(int64_t, const json&)>;

struct MonitorCtx {
  std::filesystem::path dir;
  std::shared_ptr<LogFile> log;
  std::shared_ptr<state::Project> project;
  TrainEventFn on_event;
  std::shared_ptr<Worker> worker;
  std::shared_ptr<StderrTail> tail;
  std::shared_ptr<Jobs> jobs;
  int64_t run_id = 0;
  pid_t pid = -1;  // the worker's process group
  std::optional<std::string> final_status;
  // How long a helper of the worker's group may keep the output open after the worker has exited.
  std::chrono::milliseconds helper_grace{5000};
};

// One line of the worker's standard output (without its "\n"): logged, recorded, forwarded.
void handle_stdout_line(MonitorCtx& ctx, std::string_view line);
// What follows the end of the output: the exit, the final status, the cleared job, "finished".
void finish_run(MonitorCtx& ctx);
// Thread body: reads `out` to its end (waking once a second to notice a worker that exited while
// a helper keeps the pipe open), then finishes the run.
void training_monitor(MonitorCtx ctx, Fd out);

// A standard error line as it goes to log.txt, or none when it carries no text (empty, or a bare
// number or percentage).
std::optional<std::string> passing_stderr_line(std::string_view raw);
// Thread body: appends the passing lines of `err` to the log and the tail.
void read_training_stderr(std::shared_ptr<LogFile> log, std::shared_ptr<StderrTail> tail, Fd err);

// UPDATE runs SET status; a failure is ignored.
void set_run_status(state::Project& project, int64_t run_id, std::string_view status);

// Writes STOP into the running job's folder and starts a watchdog.
Status stop_training_job(Jobs& jobs, int64_t id);
// Thread body: up to `checks` one-second checks, then ends the worker.
void watch_stop_timeout(std::shared_ptr<Worker> worker, int checks,
                        std::chrono::milliseconds interval = std::chrono::seconds(1));

// The job's event callback: a notification for "finished" with "done" or "failed", then the
// "train-event" {runId, event, project}. Failures are ignored.
void forward_train_event(lib::AppHandle& app, const std::string& project_path, int64_t run_id, const json& message);

}  // namespace tagloom::training
