#include "share/share.hpp"

#include "lib/app_handle.hpp"
#include "share/session.hpp"

namespace tagloom::share {

std::shared_ptr<ShareSession> find_share_session(Share& share, const state::Project&) {
  std::lock_guard lock(share.mu);
  return share.session;
}

void stop_share(Share& share, lib::AppHandle& app) {
  std::shared_ptr<ShareSession> running;
  {
    std::lock_guard lock(share.mu);
    running = std::move(share.session);
  }
  if (!running) return;
  running->stop_flag = true;
  std::function<void()> down;
  {
    std::lock_guard l(running->shutdown_mu);
    down = std::move(running->shutdown);
  }
  if (down) down();
  {
    std::lock_guard l(running->tokens_mu);
    running->tokens.clear();
  }
  running->wake.notify();
  app.emit("share-status", {{"running", false}});
}

}  // namespace tagloom::share
