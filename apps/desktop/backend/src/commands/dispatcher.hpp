#pragma once
// Selects a command by exact name and runs it as a task; only set_language answers in place.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands/command.hpp"

namespace tagloom::commands {

// A pool that grows when every thread is busy, so a long command never holds up a short one.
class TaskPool {
 public:
  explicit TaskPool(size_t max_threads = 64) : max_threads_(max_threads) {}
  ~TaskPool() { shutdown(); }
  void post(std::function<void()> task);
  // Waits for queued and running tasks, then joins the threads.
  void shutdown();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_threads_;
  bool stopping_ = false;
};

struct Call {
  std::string name;
  std::optional<json> args;  // none when the page sent raw bytes
  Responder respond;
};

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, state::StateRegistry& states, lib::AppHandle& app)
      : table_(table), ctx_(states, app) {}
  // True when the name is a command; the call is then answered by it. False: nothing ran.
  bool invoke(Call call);
  void shutdown() { pool_.shutdown(); }

 private:
  const CommandTable& table_;
  Ctx ctx_;
  TaskPool pool_;
};

// The shell's rejection of an unknown name.
std::string not_found_text(std::string_view name);

}  // namespace tagloom::commands
