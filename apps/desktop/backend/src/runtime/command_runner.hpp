#pragma once
// Runs outside tools with their output streamed to a log, and installs missing Python packages.
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/runtime.hpp"
#include "support/line_tail.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace tagloom::runtime {

// Called from both reader threads of a run, possibly at the same time.
using LogFn = std::function<void(const std::string&)>;

// The last lines of a run's two outputs together.
using LogTail = LineTail<8>;

// Reads one output to its end: each line UTF-8-sanitised, trailing white space removed, only
// the text after the last "\r" kept; empty lines are dropped, the rest goes to the tail and `log`.
void read_runtime_log(int fd, LogTail& tail, const LogFn& log);

// Runs the tool with null stdin and two piped outputs until it has ended. A failure to start is
// "无法启动 {prog}：{e}", an unsuccessful end "命令失败（{status}）：{tail}".
Status run_command(ProcessBuilder b, const LogFn& log);

// Makes `module` importable in the chosen interpreter, installing `package` with uv when not.
Status ensure_python_package(const Runtime& rt, const std::string& module, const std::string& package,
                             const LogFn& log);

}  // namespace tagloom::runtime
