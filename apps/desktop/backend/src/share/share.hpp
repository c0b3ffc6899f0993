#pragma once
#include <memory>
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

}  // namespace tagloom::share
