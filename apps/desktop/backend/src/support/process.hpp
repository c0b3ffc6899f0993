#pragma once
// Child processes: argument vectors only (never a shell string), own process group, always reaped.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tagloom {

// Ignores SIGPIPE for the whole process, so a child that closes its pipe early cannot kill us.
void ignore_sigpipe();

// Starts `argv` with inherited standard streams and returns at once; a thread reaps it.
// Fails with the system's error text when the program cannot be started.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Runs `argv` with its output discarded and waits up to `timeout`; returns the exit code,
// or none when it was killed for running too long or ended by a signal.
Result<std::optional<int>> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tagloom
