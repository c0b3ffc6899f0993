/*
 * Decides which session a `Share` holds: it finds one by project folder, installs one, or stops
 * it. Stopping and replacing go through the same teardown, run while share.mu is held, which
 * raises the stop flag, calls the shutdown callback, clears the shared state and wakes the
 * watchers last. Apart from this, a process-wide count of share threads lets a caller wait, up to
 * a limit, until they have ended.
 */
#include "share/share.hpp"

#include <cctype>
#include <condition_variable>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "share/session.hpp"
#include "state/project.hpp"

namespace tagloom::share {

namespace {

struct ShareThreads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Never destroyed: a thread may still end while the program's statics go.
ShareThreads& share_threads() {
  static auto* threads = new ShareThreads;
  return *threads;
}

// Splits on both slash kinds and drops empty and "." parts: "C:\work//a/./b" gives "C:", "work",
// "a", "b". A ".." stays an ordinary element. The views point into `path`, which must outlive
// them.
std::vector<std::string_view> path_elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_drive(std::string_view e) {
  return e.size() == 2 && e[1] == ':' && std::isalpha(static_cast<unsigned char>(e[0]));
}

// Steps 3 to 8 of a stop: everything but taking it out of `Share` and the status event.
void end_session(ShareSession& session) {
  session.stop_flag.store(true);
  std::function<void()> shutdown;
  {
    std::lock_guard lock(session.shutdown_mu);
    // Taken out under the lock so that it runs at most once, then called with the lock released.
    shutdown = std::move(session.shutdown);
    session.shutdown = nullptr;
  }
  if (shutdown) shutdown();
  {
    std::lock_guard lock(session.tokens_mu);
    session.tokens.clear();
  }
  {
    std::lock_guard lock(session.locks_mu);
    session.locks.clear();
  }
  {
    std::lock_guard lock(session.presence_mu);
    session.presence.clear();
  }
  {
    std::lock_guard lock(session.relay_mu);
    session.relay = RelayStatus{};
  }
  session.wake.notify();
}

}  // namespace

// Compares text only and never asks the file system. "/a/b/" equals "/a//b", and "C:\x" equals
// "c:/x", but apart from the drive letter case matters.
bool same_project_folder(std::string_view a, std::string_view b) {
  auto ea = path_elements(a);
  auto eb = path_elements(b);
  // An absolute path and a relative one with the same elements are different places.
  bool abs_a = !a.empty() && (a[0] == '/' || a[0] == '\\');
  bool abs_b = !b.empty() && (b[0] == '/' || b[0] == '\\');
  if (abs_a != abs_b || ea.size() != eb.size()) return false;
  for (size_t i = 0; i < ea.size(); ++i) {
    if (i == 0 && is_drive(ea[0]) && is_drive(eb[0])) {
      if (std::tolower(static_cast<unsigned char>(ea[0][0])) != std::tolower(static_cast<unsigned char>(eb[0][0])))
        return false;
      continue;
    }
    if (ea[i] != eb[i]) return false;
  }
  return true;
}

std::shared_ptr<ShareSession> find_share_session(Share& share, const state::Project& project) {
  std::shared_ptr<ShareSession> running;
  {
    std::lock_guard lock(share.mu);
    running = share.session;
  }
  if (!running || !running->project) return nullptr;
  if (!same_project_folder(running->project->folder.native(), project.folder.native())) return nullptr;
  return running;
}

// share.mu stays held through the teardown and the status event, so neither the shutdown callback
// nor a wake callback may take it on this thread. With no session installed, no event is sent.
void stop_share(Share& share, lib::AppHandle& app) {
  std::lock_guard lock(share.mu);
  std::shared_ptr<ShareSession> running = std::move(share.session);
  share.session = nullptr;
  if (!running) return;
  // Set whether or not anyone watches yet: a watcher that starts later reads it first.
  end_session(*running);
  (void)app.emit("share-status", json{{"running", false}});
  running.reset();
}

void install_share_session(const std::shared_ptr<Share>& share, std::shared_ptr<ShareSession> session) {
  {
    std::lock_guard lock(session->owner_mu);
    session->owner = share;
  }
  // Declared outside the locked block, so this reference to the old session is dropped only after
  // share->mu is released.
  std::shared_ptr<ShareSession> replaced;
  {
    std::lock_guard lock(share->mu);
    replaced = std::exchange(share->session, std::move(session));
    if (replaced) end_session(*replaced);
  }
}

void share_thread_started() {
  auto& t = share_threads();
  std::lock_guard lock(t.mu);
  ++t.running;
}

// Must pair with one share_thread_started; waiters are woken only when the count reaches exactly
// zero.
void share_thread_ended() {
  auto& t = share_threads();
  std::lock_guard lock(t.mu);
  if (--t.running == 0) t.cv.notify_all();
}

// Returns at once with true when no thread runs, and false if some still run when the bound has
// passed.
bool wait_for_share_threads(std::chrono::milliseconds bound) {
  auto& t = share_threads();
  std::unique_lock lock(t.mu);
  return t.cv.wait_for(lock, bound, [&] { return t.running == 0; });
}

}  // namespace tagloom::share
