#pragma once
// Runs one job of the Python worker to its end, handing its messages to the caller.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

namespace tagloom::evaltools {

// The standard input of a running job, for another command to write lines to, and the job's
// process group. Both are filled when the worker starts and emptied together when its output
// ends, before the worker is reaped, so a group id held here never names a reused group.
struct StdinSlot {
  std::mutex mu;
  std::optional<Fd> handle;
  std::optional<pid_t> group;
  // Writes `line` and a line feed; false when no job is running or the write failed.
  bool write_line(std::string_view line);
  // True while a job holds the slot.
  bool occupied();
  // Sends `sig` to the running job's process group; false when no job holds the slot.
  bool signal_group(int sig);
};

// The most of the worker's standard error kept for the failure text.
inline constexpr size_t kWorkerStderrKeep = 64 * 1024;

using MessageFn = std::function<void(const json&)>;

// How the lines of standard output are read; the default suits every job.
struct WorkerReadOptions {
  // Numbers too large for a double reach the callback as infinities instead of dropping the line.
  bool overflow_to_infinity = false;
  // Called, in order among the messages, with each non-blank line that does not parse.
  std::function<void(std::string_view)> on_unreadable;
};

// Starts `<python> -m tloom_worker <job> <arg>`, calls `on_message` for every JSON line of its
// standard output in order, on this thread. An "error" message fails the job with its text;
// otherwise an unsuccessful exit fails with "worker 异常退出：{e}" and the last 4 non-blank lines
// of standard error. With `stop`, the job's stdin is a pipe held in the slot while it runs.
// A line that does not parse is skipped (and handed to `read.on_unreadable`).
Status run_worker_job(const runtime::Runtime& rt, const std::string& job, const std::string& arg,
                      const MessageFn& on_message, StdinSlot* stop = nullptr,
                      const WorkerReadOptions& read = {});

// The failure tail: the last `n` lines of `text` that are not blank, joined with "\n".
std::string stderr_tail(std::string_view text, size_t n);

}  // namespace tagloom::evaltools
