#pragma once
#include <chrono>
#include <memory>
#include <string_view>
#include <mutex>

namespace tagloom::lib {
class AppHandle;
}

namespace tagloom::state {
struct Project;
}

namespace tagloom::share {

struct ShareSession;  // the running collaboration session

struct Share {
  static constexpr const char* kTypeName = "tloom_lib::share::Share";
  std::mutex mu;
  std::shared_ptr<ShareSession> session;
};

// The running session when it serves `project`'s folder, else null.
std::shared_ptr<ShareSession> find_share_session(Share& share, const state::Project& project);
// Stops a running session and emits "share-status" {running:false}; nothing when none runs.
void stop_share(Share& share, lib::AppHandle& app);
// Puts a new session into `share` (it becomes the one whose status is emitted). A session that
// was still there is ended like a stop, without an event: the new one's status follows.
void install_share_session(const std::shared_ptr<Share>& share, std::shared_ptr<ShareSession> session);
// The share's own threads (the server's lanes, the relay tunnel) run detached and, while they wind
// down after a stop, still reach the app and the state registry that the program's main owns. Each
// is counted from before it starts until it has let go of everything; at exit, after stop_share,
// main waits for the count to reach zero (at most `bound`; false if some still run).
void share_thread_started();
void share_thread_ended();
bool wait_for_share_threads(std::chrono::milliseconds bound);
// Whether two folder paths name the same folder: split at "/" and "\", empty and "." elements
// ignored, a drive letter compared without case, every other element exactly.
bool same_project_folder(std::string_view a, std::string_view b);

}  // namespace tagloom::share
