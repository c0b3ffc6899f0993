#pragma once
// Screen renditions made on a thread of their own before the editor asks for them, so that a
// switch to the next pictures finds them made.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tagloom::state {
struct Project;
}

namespace tagloom::images {

struct ScreenJob {
  std::filesystem::path folder;
  std::string stored, hash;
};

// The jobs for `ids` of `project`, in their order: pictures that need a rendition and have none
// yet, each content once. Ids the project does not have are left out.
std::vector<ScreenJob> screen_jobs(state::Project& project, const std::vector<int64_t>& ids);

class ScreenAhead {
 public:
  static constexpr const char* kTypeName = "tloom_lib::images::ScreenAhead";
  // At most this many jobs are held: the editor asks for a few neighbours, not a whole list.
  static constexpr size_t kMaxPending = 16;

  ScreenAhead() = default;
  ~ScreenAhead();
  ScreenAhead(const ScreenAhead&) = delete;
  ScreenAhead& operator=(const ScreenAhead&) = delete;

  // Replaces what is still pending: the user has moved on. Jobs are dropped once `owner` is gone.
  void replace(std::weak_ptr<state::Project> owner, std::vector<ScreenJob> jobs);
  // Drops what is pending; a rendition being made is finished (it goes into its own project).
  void drop();
  // Drops what is pending and ends the thread.
  void stop();
  // Holds each job back that long before it is made: tests use it to watch the queue.
  void set_pause(std::chrono::milliseconds pause);

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScreenJob> pending_;
  std::weak_ptr<state::Project> owner_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds pause_{0};
  std::thread thread_;
};

}  // namespace tagloom::images
