#include "images/screen_ahead.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>

#include "images/catalog.hpp"
#include "images/screen.hpp"
#include "images/summary.hpp"
#include "state/project.hpp"

namespace tagloom::images {

std::vector<ScreenJob> screen_jobs(state::Project& project, const std::vector<int64_t>& ids) {
  std::vector<ScreenJob> out;
  std::set<std::string> seen;
  for (int64_t id : ids) {
    if (out.size() >= ScreenAhead::kMaxPending) break;
    auto rec = lookup_image(project, id);
    if (!rec || !wants_screen_rendition(rec->width, rec->height) || !is_content_hash(rec->hash)) continue;
    if (!seen.insert(rec->hash).second) continue;
    std::error_code ec;
    if (std::filesystem::exists(build_screen_path(project.folder, rec->hash), ec)) continue;
    out.push_back({project.folder, rec->stored, rec->hash});
  }
  return out;
}

ScreenAhead::~ScreenAhead() { stop(); }

void ScreenAhead::replace(std::weak_ptr<state::Project> owner, std::vector<ScreenJob> jobs) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    ++generation_;
    owner_ = std::move(owner);
    pending_.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
    if (pending_.size() > kMaxPending) pending_.resize(kMaxPending);
    // Started on first use: a session that never opens the editor has no such thread.
    if (!thread_.joinable() && !pending_.empty()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void ScreenAhead::drop() {
  {
    std::lock_guard l(mu_);
    ++generation_;
    pending_.clear();
    owner_.reset();
  }
  cv_.notify_all();
}

void ScreenAhead::stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    ++generation_;
    pending_.clear();
    owner_.reset();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScreenAhead::set_pause(std::chrono::milliseconds pause) {
  std::lock_guard l(mu_);
  pause_ = pause;
}

namespace {
// The window's threads come first: this one runs only on time nobody else wants.
void lower_this_thread() {
  sched_param sp{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp) != 0)
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}
}  // namespace

void ScreenAhead::run() {
  lower_this_thread();
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    ScreenJob job = std::move(pending_.front());
    pending_.pop_front();
    const uint64_t generation = generation_;
    if (pause_.count() > 0 &&
        cv_.wait_for(l, pause_, [&] { return stopping_ || generation_ != generation; }))
      continue;  // replaced or dropped meanwhile: the new list is what is wanted
    if (owner_.expired()) continue;
    l.unlock();
    // A broken picture is skipped quietly: its request fails as it would have anyway.
    try {
      (void)make_screen_rendition_ahead(job.folder, job.stored, job.hash);
    } catch (const std::exception&) {
    }
    l.lock();
  }
}

}  // namespace tagloom::images
