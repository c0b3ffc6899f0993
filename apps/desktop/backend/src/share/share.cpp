#include "share/share.hpp"

#include "lib/app_handle.hpp"

namespace tagloom::share {

std::shared_ptr<ShareSession> find_share_session(Share& share, const state::Project&) {
  std::lock_guard lock(share.mu);
  // No session can run until the collaboration server exists.
  return nullptr;
}

void stop_share(Share& share, lib::AppHandle& app) {
  std::shared_ptr<ShareSession> running;
  {
    std::lock_guard lock(share.mu);
    running = std::move(share.session);
  }
  if (!running) return;
  app.emit("share-status", {{"running", false}});
}

}  // namespace tagloom::share
