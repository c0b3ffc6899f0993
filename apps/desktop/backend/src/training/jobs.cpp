#include "training/jobs.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>

namespace tagloom::training {

void Worker::terminate_locked() {
  if (!child || child->reaped()) return;
  terminated = true;
  child->kill_group(SIGKILL);
}

bool Worker::exited() {
  std::lock_guard lock(mu);
  if (!child) return false;
  auto r = child->try_wait();
  return r && r->has_value();
}

namespace {
// Only when the pipe has room: a worker that reads nothing must not hold the stop.
void send_quit(int fd) {
  static constexpr std::string_view kQuit = "{\"cmd\":\"quit\"}\n";
  if (fd < 0) return;
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT)) {
    [[maybe_unused]] auto n = ::write(fd, kQuit.data(), kQuit.size());
  }
}
}  // namespace

void discard_predictor_locked(Predictor& p) {
  if (!p.slot) return;
  {
    std::lock_guard k(p.kill_mu);
    p.group = -1;
    p.quit_fd = -1;
  }
  // Closes the pipes, then kills the group and reaps it.
  p.slot.reset();
}

void stop_predictor(Predictor& p) {
  std::unique_lock request(p.mu, std::try_to_lock);
  {
    std::lock_guard k(p.kill_mu);
    ++p.stops;
    send_quit(p.quit_fd);
    // A request in flight then sees the end of the output and empties the slot itself.
    if (p.group > 0) ::kill(-p.group, SIGKILL);
  }
  if (request.owns_lock()) discard_predictor_locked(p);
}

void kill_training(Jobs& jobs) {
  std::lock_guard lock(jobs.mu);
  jobs.closing = true;
  if (!jobs.running) return;
  auto worker = jobs.running->child;
  std::lock_guard child_lock(worker->mu);
  worker->terminate_locked();
}

void Jobs::follower_done() {
  {
    std::lock_guard lock(mu);
    --followers;
  }
  followers_done.notify_all();
}

bool wait_for_followers(Jobs& jobs, std::chrono::milliseconds limit) {
  std::unique_lock lock(jobs.mu);
  return jobs.followers_done.wait_for(lock, limit, [&] { return jobs.followers == 0; });
}

}  // namespace tagloom::training
