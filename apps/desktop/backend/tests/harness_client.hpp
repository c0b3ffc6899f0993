#pragma once
#include "build_paths.hpp"
// Drives tagloom-harness as a child process: one request line out, reply line back, events collected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/db.hpp"
#include "support/json_strict.hpp"

namespace tagloom::testkit {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tagloom-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

class Harness {
 public:
  // HOME (and so the XDG folders) point at `home`; `extra_env` adds or replaces variables.
  // `args` go on its command line (such as "--sites", FILE). `program` runs a copy of the harness
  // instead (one beside a worker folder of its own).
  explicit Harness(const std::filesystem::path& home, std::map<std::string, std::string> extra_env = {},
                   std::vector<std::string> args = {}, std::string program = TAGLOOM_HARNESS_PATH) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("XDG_CONFIG_HOME");
    env.erase("XDG_DATA_HOME");
    env["HOME"] = home.string();
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start the harness");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Harness() { close(); }

  // Sends one request and returns its reply line ({"ok":…} or {"error":…}); events go to events().
  json call(const std::string& cmd, const json& args = json::object()) {
    return call_raw(dump_json(json{{"cmd", cmd}, {"args", args}}));
  }
  json call_raw(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    for (;;) {
      std::string l = read_line();
      auto j = parse_json_strict(l);
      if (!j) throw std::runtime_error("harness wrote a bad line: " + l);
      if (j->contains("event")) {
        events_.push_back(*j);
        sequence_.push_back(*j);
        continue;
      }
      if (j->contains("shell")) {
        shell_requests_.push_back((*j)["shell"]);
        sequence_.push_back(*j);
        continue;
      }
      if (j->contains("id")) {
        replies_.push_back(*j);
        continue;
      }
      return *j;
    }
  }
  // The reply's value, or throws with the error text.
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto r = call(cmd, args);
    if (!r.contains("ok")) throw std::runtime_error(cmd + " failed: " + dump_json(r));
    return r["ok"];
  }
  // The error text; throws when the call succeeded.
  std::string error(const std::string& cmd, const json& args = json::object()) {
    auto r = call(cmd, args);
    if (!r.contains("error")) throw std::runtime_error(cmd + " unexpectedly succeeded: " + dump_json(r));
    return r["error"].get<std::string>();
  }
  std::vector<json>& events() { return events_; }
  // Sends a request without waiting for its reply; read it with next_line.
  void send(const std::string& cmd, const json& args = json::object()) {
    std::fputs((dump_json(json{{"cmd", cmd}, {"args", args}}) + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // Sends a request that the harness answers whenever it is done, tagged with `id`; other calls
  // go on meanwhile. Collect the answer with reply().
  void start(const std::string& id, const std::string& cmd, const json& args = json::object()) {
    std::fputs((dump_json(json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // The answer to start(id, ...) ({"id", "ok"|"error"}), waiting up to `timeout_ms`; events
  // that come meanwhile are collected. None when it did not come in time.
  std::optional<json> reply(const std::string& id, int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (auto it = replies_.begin(); it != replies_.end(); ++it)
        if ((*it)["id"] == id) {
          json r = *it;
          replies_.erase(it);
          return r;
        }
      if (!collect_one(deadline)) return std::nullopt;
    }
  }
  // Waits up to `timeout_ms` for an event named `name` beyond the first `seen` of that name.
  std::optional<json> wait_event(const std::string& name, size_t seen = 0, int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t n = 0;
      for (auto& e : events_)
        if (e["event"] == name && n++ == seen) return e["payload"];
      if (!collect_one(deadline)) return std::nullopt;
    }
  }
  // Files the next line (event, shell request or reply) where reply() and wait_event() look;
  // false once `deadline` passes or the output ends.
  bool collect_one(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so a wait of under a millisecond (or none) still reads a line that is there:
    // cut down to 0 it read nothing, and a loop of 1 ms looks never saw the reply it waited for.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    auto line = next_line(static_cast<int>(left.count()));
    if (!line) return false;
    if (line->contains("event")) {
      events_.push_back(*line);
      sequence_.push_back(*line);
    } else if (line->contains("shell")) {
      shell_requests_.push_back((*line)["shell"]);
      sequence_.push_back(*line);
    } else if (line->contains("id")) {
      replies_.push_back(*line);
    }
    return true;
  }
  // Answers of start() that arrived, including those collected by close().
  std::vector<json>& replies() { return replies_; }
  // The next line (an event or a reply) when one arrives within `timeout_ms`.
  std::optional<json> next_line(int timeout_ms) {
    struct pollfd p{::fileno(from_), POLLIN, 0};
    // Lines already buffered by stdio do not show on the descriptor.
    if (from_->_IO_read_ptr == from_->_IO_read_end && ::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    auto j = parse_json_strict(read_line());
    if (!j) throw std::runtime_error("harness wrote a bad line");
    return *j;
  }
  // Ends the harness at once, as a crash would.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    exit_status_ = 128 + SIGKILL;
  }
  // Notifications and attention requests the back end made of the window, in order.
  std::vector<json>& shell_requests() { return shell_requests_; }
  // Event and shell lines together, in the order the harness wrote them.
  std::vector<json>& sequence() { return sequence_; }
  // Closes stdin and waits; returns the exit status and collects the trailing events.
  int close() {
    if (pid_ <= 0) return exit_status_;
    std::fclose(to_);
    for (;;) {
      std::string l;
      try {
        l = read_line();
      } catch (...) {
        break;
      }
      auto j = parse_json_strict(l);
      if (j && j->contains("event")) events_.push_back(*j);
      if (j && j->contains("shell")) shell_requests_.push_back((*j)["shell"]);
      if (j && (j->contains("event") || j->contains("shell"))) sequence_.push_back(*j);
      if (j && j->contains("id") && !j->contains("event")) replies_.push_back(*j);
    }
    std::fclose(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return exit_status_;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string read_line() {
    std::string l;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') l.push_back(static_cast<char>(c));
    if (c == EOF && l.empty()) throw std::runtime_error("harness closed its output");
    return l;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int exit_status_ = -1;
  std::vector<json> events_;
  std::vector<json> shell_requests_;
  std::vector<json> sequence_;
  std::vector<json> replies_;
};

// A harness with a fresh project of `task` open, and a connection of our own to its database.
struct HarnessProject {
  TempDir home;
  Harness h{home.path()};
  std::filesystem::path folder;
  support::Db db;

  explicit HarnessProject(const std::string& name, const std::string& task = "detect") {
    h.ok("create_project", {{"parent", (home.path() / "work").string()}, {"name", name}, {"task", task}});
    folder = home.path() / "work" / name;
    db = *support::Db::open(folder / "annotations.db", support::Db::Mode::ReadWriteCreate);
  }
  void sql(const std::string& text) {
    auto r = db.exec_batch(text.c_str());
    if (!r) throw std::runtime_error(r.error().cause);
  }
  template <class T>
  T value(const std::string& q) {
    auto r = db.query_value<T>(q);
    if (!r) throw std::runtime_error(q + ": " + r.error().cause);
    return *r;
  }
};

}  // namespace tagloom::testkit
