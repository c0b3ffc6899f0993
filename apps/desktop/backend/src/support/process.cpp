#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

extern char** environ;

namespace tagloom {

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Fd::write_all(std::string_view bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status write_all_parts(int fd, std::span<const std::string_view> parts) {
  constexpr size_t kMax = 16;
  size_t i = 0;
  std::string_view front = parts.empty() ? std::string_view() : parts[0];  // what is left of parts[i]
  while (i < parts.size()) {
    iovec iov[kMax];
    int count = 0;
    iov[count++] = {const_cast<char*>(front.data()), front.size()};
    for (size_t j = i + 1; j < parts.size() && count < static_cast<int>(kMax); ++j)
      iov[count++] = {const_cast<char*>(parts[j].data()), parts[j].size()};
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    // A short write goes on from where it stopped, inside a piece too.
    for (size_t left = static_cast<size_t>(n);;) {
      if (left < front.size()) {
        front.remove_prefix(left);
        break;
      }
      left -= front.size();
      if (++i == parts.size()) break;
      front = parts[i];
    }
  }
  return {};
}

std::optional<std::string> ProcessBuilder::env_override(std::string_view key) const {
  std::optional<std::string> v;
  for (auto& [k, val] : env)
    if (k == key) v = val;
  return v;
}

std::string ExitStatus::text() const {
  if (exited) return "exit code: " + std::to_string(code);
  std::string s = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) s += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) s += " (core dumped)";
  return s;
}

namespace {
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else {
    s.exited = false;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    s.core_dumped = WIFSIGNALED(st) && WCOREDUMP(st);
  }
  return s;
}

// The environment block: the inherited one with the builder's changes on top, in its order.
std::vector<std::string> build_env(const ProcessBuilder& b) {
  std::vector<std::optional<std::string>> entries;  // "KEY=value"; none once removed
  std::map<std::string, size_t, std::less<>> index;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (index.contains(key)) continue;
    index[key] = entries.size();
    entries.emplace_back(std::move(kv));
  }
  for (auto& [k, v] : b.env) {
    std::optional<std::string> entry;
    if (v) entry = k + "=" + *v;
    if (auto it = index.find(k); it != index.end()) {
      entries[it->second] = std::move(entry);
    } else if (entry) {
      index[k] = entries.size();
      entries.push_back(std::move(entry));
    }
  }
  std::vector<std::string> out;
  for (auto& e : entries)
    if (e) out.push_back(std::move(*e));
  return out;
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

int reap_blocking(pid_t pid, int& st) {
  for (;;) {
    pid_t r = ::waitpid(pid, &st, 0);
    if (r >= 0 || errno != EINTR) return r < 0 ? errno : 0;
  }
}
}  // namespace

namespace {

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe
// calls are allowed.
struct SpawnPlan {
  std::vector<std::string> candidates;  // paths to try with execve, in order
  std::vector<char*> argv, envp;
  int fds[3] = {-1, -1, -1};            // the child's ends of pipes, -1 for none
  Stdio modes[3] = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
  const char* cwd = nullptr;
  bool die_with_parent = true;
  bool new_session = false;
};

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  // As execvp: the PATH of this process, not of the child's environment.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

[[noreturn]] void child_fail(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void exec_child(const SpawnPlan& p, pid_t parent, int report) {
  // Set before anything else and checked after: a parent that died before the prctl sends no
  // signal, and the child would be left running for nobody.
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, errno);
    if (::getppid() != parent) ::_exit(127);
  }
  if (p.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fail(report, errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int src = -1;
    if (p.modes[target] == Stdio::Null) {
      src = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (src < 0) child_fail(report, errno);
    } else if (p.modes[target] == Stdio::Pipe) {
      src = p.fds[target];
    } else {
      continue;
    }
    if (src == target) {
      ::fcntl(src, F_SETFD, 0);
    } else if (::dup2(src, target) < 0) {
      child_fail(report, errno);
    }
  }
  // Descriptors that some library opened without close-on-exec must not leak into the child:
  // a stray copy of another child's pipe would keep its reader waiting forever.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0u, 0);
  if (p.cwd && ::chdir(p.cwd) != 0) child_fail(report, errno);
  int err = ENOENT;
  bool denied = false;
  for (auto& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) denied = true;
    // As execvp: a place that does not hold the program sends us on to the next.
    if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
  }
  child_fail(report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// Forks one child; returns its pid or the errno of the failure.
std::pair<pid_t, int> fork_exec(const SpawnPlan& p) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(p, parent, report[1]);
  int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, fork_err};
  }
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    reap_blocking(pid, st);
    return {-1, err};
  }
  return {pid, 0};
}

// Linux sends the parent-death signal when the thread that forked the child ends, not the process.
// Every child is therefore forked by this one thread, which lives as long as the program: a child
// started from a pool thread that retires must not die with it.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // never destroyed: children may be started until _exit
    return *s;
  }
  std::pair<pid_t, int> run(const SpawnPlan& p) {
    Job job{&p};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    return job.result;
  }

 private:
  struct Job {
    const SpawnPlan* plan;
    std::pair<pid_t, int> result{-1, 0};
    bool finished = false;
  };
  Spawner() {
    // Blocked signals are inherited by the thread; the child clears its own mask anyway.
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto r = fork_exec(*job->plan);
      lock.lock();
      job->result = r;
      job->finished = true;
      done_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job*> queue_;
};

}  // namespace

Result<Child> Child::spawn(const ProcessBuilder& b) {
  if (b.program.empty()) return fail(AppError::io_errno(ENOENT));
  std::vector<std::string> argv_s;
  argv_s.push_back(b.program);
  argv_s.insert(argv_s.end(), b.args.begin(), b.args.end());
  std::vector<std::string> env_s = build_env(b);

  SpawnPlan plan;
  plan.candidates = exec_candidates(b.program);
  for (auto& a : argv_s) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env_s) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  std::optional<Pipe> pin, pout, perr;
  if (b.in == Stdio::Pipe) pin = TRY(make_pipe());
  if (b.out == Stdio::Pipe) pout = TRY(make_pipe());
  if (b.err == Stdio::Pipe) perr = TRY(make_pipe());
  plan.modes[0] = b.in;
  plan.modes[1] = b.out;
  plan.modes[2] = b.err;
  if (pin) plan.fds[0] = pin->read.get();
  if (pout) plan.fds[1] = pout->write.get();
  if (perr) plan.fds[2] = perr->write.get();
  std::string cwd;
  if (b.cwd) {
    cwd = b.cwd->string();
    plan.cwd = cwd.c_str();
  }
  plan.die_with_parent = b.die_with_parent;
  plan.new_session = b.new_session;

  auto [pid, err] = Spawner::get().run(plan);
  if (pid < 0) return fail(AppError::io_errno(err));

  Child c;
  c.pid_ = pid;
  if (pin) c.in_ = std::move(pin->write);
  if (pout) c.out_ = std::move(pout->read);
  if (perr) c.err_ = std::move(perr->read);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    reap_blocking(pid_, st);
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int st = 0;
  if (int e = reap_blocking(pid_, st)) return fail(AppError::io_errno(e));
  status_ = decode_status(st);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return fail(AppError::io_errno(errno));
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto r = TRY(try_wait());
    if (r) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Child::kill_group(int sig) {
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

std::optional<std::string> LineReader::next() {
  std::string line;
  if (!next(line)) return std::nullopt;
  return line;
}

bool LineReader::next(std::string& line) {
  std::string_view view;
  if (!next_view(view)) return false;
  line.assign(view);
  return true;
}

bool LineReader::next_view(std::string_view& line) {
  for (;;) {
    // Only bytes not searched yet: a long line comes in many reads.
    const size_t from = std::max(pos_, scanned_);
    if (const void* nl = from < end_ ? std::memchr(buf_.get() + from, '\n', end_ - from) : nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
      line = std::string_view(buf_.get() + pos_, at - pos_);
      pos_ = at + 1;
      return true;
    }
    scanned_ = end_;
    if (eof_) {
      line = std::string_view(buf_.get() + pos_, end_ - pos_);
      const bool any = pos_ < end_;
      pos_ = end_;
      return any;
    }
    // Room for a full read after the unread bytes: moved to the front first, the buffer grown
    // only when a line does not fit.
    if (cap_ - end_ < read_size_ && pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      scanned_ -= pos_;
      pos_ = 0;
    }
    if (cap_ - end_ < read_size_) {
      const size_t cap = std::max(cap_ + cap_ / 2, end_ + read_size_);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed_ = n < 0;
      eof_ = true;
    }
  }
}

bool read_to_end(int fd, std::string& out, std::optional<size_t> keep_last, bool* truncated) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
    // Trimmed in large steps so a long stream is not shifted on every read.
    if (keep_last && out.size() > 2 * *keep_last) {
      out.erase(0, out.size() - *keep_last);
      if (truncated) *truncated = true;
    }
  }
}

Result<Captured> run_captured(ProcessBuilder b, std::optional<std::chrono::milliseconds> limit) {
  b.in = Stdio::Null;
  b.out = Stdio::Pipe;
  b.err = Stdio::Pipe;
  Child child = TRY(Child::spawn(b));
  Fd out = child.take_stdout(), err = child.take_stderr();
  Captured cap;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  // One thread polls both pipes, so a time limit can end the reading even when the child's own
  // children still hold the pipes open.
  while (out || err) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n++] = &cap.out;
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n++] = &cap.err;
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        cap.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char chunk[8192];
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        owners[i]->reset();
        continue;
      }
      sinks[i]->append(chunk, static_cast<size_t>(got));
    }
  }
  out.reset();
  err.reset();
  if (!cap.timed_out && deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    auto st = TRY(child.wait_for(std::max(left, std::chrono::milliseconds(0))));
    if (st) {
      cap.status = *st;
      return cap;
    }
    cap.timed_out = true;
  }
  if (cap.timed_out) child.kill_group(SIGKILL);
  cap.status = TRY(child.wait());
  return cap;
}

std::string quote_program(std::string_view program) {
  std::string out = "\"";
  for (unsigned char c : program) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty()) return fail(AppError::io("empty command"));
  ProcessBuilder b(argv[0], {argv.begin() + 1, argv.end()});
  // What it opens for the user (a file manager, a browser) is theirs, not ours to end.
  b.die_with_parent = false;
  b.new_session = new_session;
  auto child = std::make_shared<Child>(TRY(Child::spawn(b)));
  pid_t pid = child->pid();
  std::thread([child] { (void)child->wait(); }).detach();
  return pid;
}

Result<std::optional<int>> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return fail(AppError::io("empty command"));
  ProcessBuilder b(argv[0], {argv.begin() + 1, argv.end()});
  b.in = b.out = b.err = Stdio::Null;
  Child child = TRY(Child::spawn(b));
  auto st = TRY(child.wait_for(timeout));
  if (!st) {
    child.kill_group(SIGKILL);
    (void)child.wait();
    return std::optional<int>();
  }
  if (!st->exited) return std::optional<int>();
  return std::optional<int>(st->code);
}

}  // namespace tagloom
