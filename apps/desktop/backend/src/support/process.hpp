#pragma once
// Child processes: argument vectors only (never a shell string), own process group, always reaped,
// killed when the program dies.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tagloom {

// Ignores SIGPIPE for the whole process, so a child that closes its pipe early cannot kill us.
void ignore_sigpipe();

// Starts `argv` with inherited standard streams and returns at once; a thread reaps it.
// Fails with the system's error text when the program cannot be started. With `new_session` it
// leads a session of its own, so the end of ours (a closed terminal) does not reach it.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, bool new_session = false);

// Runs `argv` with its output discarded and waits up to `timeout`; returns the exit code,
// or none when it was killed for running too long or ended by a signal.
Result<std::optional<int>> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// An owned file descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Writes all of `bytes`, retrying short and interrupted writes.
  Status write_all(std::string_view bytes) const;

 private:
  int fd_ = -1;
};

// Writes the pieces one after the other with as few calls as the kernel allows (writev),
// retrying short and interrupted writes.
Status write_all_parts(int fd, std::span<const std::string_view> parts);

enum class Stdio { Inherit, Null, Pipe };

// What to start and how. The program is looked up on PATH when it holds no slash.
struct ProcessBuilder {
  std::string program;
  std::vector<std::string> args;  // after the program name
  // Applied in order over the inherited environment: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // SIGKILL reaches the child when this program ends, however it ends.
  bool die_with_parent = true;
  // A session of its own instead of a process group of its own.
  bool new_session = false;

  ProcessBuilder() = default;
  explicit ProcessBuilder(std::string prog, std::vector<std::string> a = {})
      : program(std::move(prog)), args(std::move(a)) {}
  ProcessBuilder& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  ProcessBuilder& set_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // The value this builder gives `key` on top of the inherited one; none when it sets nothing.
  std::optional<std::string> env_override(std::string_view key) const;
};

struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code when exited
  int signal = 0;      // signal number otherwise
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit code: 3", or "signal: 9 (SIGKILL)" for a child that a signal ended.
  std::string text() const;
};

// A started child in its own process group. Destroying one that was not reaped kills its group
// and reaps it, so no child outlives its owner by accident.
class Child {
 public:
  static Result<Child> spawn(const ProcessBuilder& b);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for; empty otherwise or once taken.
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Blocks until the child has ended and reaps it.
  Result<ExitStatus> wait();
  // Reaps the child when it has ended; none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `limit`; none when it still runs then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Sends `sig` to the whole group (the child and whatever it started). No-op once reaped.
  void kill_group(int sig);
  bool reaped() const { return status_.has_value(); }

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_;
};

// Cuts a byte stream into lines at "\n" (removed), reading at least `read_size` bytes at a time
// (64 KiB, a default pipe's capacity). A last line without "\n" counts too. An interrupted read is
// repeated; another error ends the stream, as its end does.
class LineReader {
 public:
  explicit LineReader(int fd, size_t read_size = 64 * 1024) : fd_(fd), read_size_(read_size) {}
  // The next line's bytes, or none at the end of the stream (or after a read error).
  std::optional<std::string> next();
  // The same into `line`, whose storage is reused: no allocation a line once it is large enough.
  bool next(std::string& line);
  // The same as a view of the reader's own buffer, without a copy; valid until the next call.
  bool next_view(std::string_view& line);
  bool failed() const { return failed_; }

 private:
  int fd_;
  size_t read_size_;
  std::unique_ptr<char[]> buf_;  // not zeroed: only [pos_, end_) is ever read
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes before it hold no newline
  bool eof_ = false;
  bool failed_ = false;
};

// Reads `fd` to its end. With `keep_last` set only that many trailing bytes are kept;
// `truncated` then tells whether anything was dropped. False when a read failed.
bool read_to_end(int fd, std::string& out, std::optional<size_t> keep_last = std::nullopt, bool* truncated = nullptr);

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed with its group when the limit passed
};

// Runs the builder to its end with null stdin and both outputs captured whole (the builder's
// stream settings are replaced). With a limit, the child's group is killed once it passes and
// `timed_out` is set. Fails only when the child cannot be started or reaped.
Result<Captured> run_captured(ProcessBuilder b, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A program path in quoted form, as messages show it: double quotes around, backslash before
// every backslash and double quote, control characters escaped.
std::string quote_program(std::string_view program);

}  // namespace tagloom
