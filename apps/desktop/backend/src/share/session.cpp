/*
 * Carries news from a running share to its watchers through wake callbacks, a ring of event texts
 * and a kick counter per member. State changes first and the wake follows, so a woken watcher
 * reads the new value. Ring readers keep their own cursors and do not disturb each other.
 */
#include "share/session.hpp"

#include "images/project_db.hpp"
#include "lib/app_handle.hpp"
#include "state/project.hpp"
#include "support/time.hpp"

namespace tagloom::share {

Wakeups::Id Wakeups::add(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  Id id = next_++;
  fns_.emplace(id, std::move(wake));
  return id;
}

void Wakeups::remove(Id id) {
  std::lock_guard lock(mu_);
  fns_.erase(id);
}

// The callbacks run as copies after mu_ is released, so one may call add or remove without
// deadlock.
void Wakeups::notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    fns.reserve(fns_.size());
    for (auto& [id, fn] : fns_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

void EventRing::send(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mu_);
  slots_[next_ % kSlots] = std::move(shared);
  ++next_;
}

uint64_t EventRing::end() const {
  std::lock_guard lock(mu_);
  return next_;
}

// With next_ at 300 and cursor at 10, first becomes 300 - 256 = 44, missed is 34, and events 44 to
// 299 are returned. A cursor past the end is pulled back first, or the unsigned subtraction would
// wrap.
EventRing::Batch EventRing::read(uint64_t& cursor) const {
  Batch batch;
  std::lock_guard lock(mu_);
  if (cursor > next_) cursor = next_;
  uint64_t first = next_ - cursor > kSlots ? next_ - kSlots : cursor;
  batch.missed = first - cursor;
  batch.texts.reserve(next_ - first);
  for (uint64_t seq = first; seq < next_; ++seq) batch.texts.push_back(slots_[seq % kSlots]);
  cursor = next_;
  return batch;
}

ShareSession::ShareSession(lib::AppHandle& app_handle, std::shared_ptr<state::Project> shared_project,
                           ShareOptions start_options)
    : app(&app_handle),
      project(std::move(shared_project)),
      options(std::move(start_options)),
      readers(project ? project->folder / images::kDatabaseFile : std::filesystem::path()),
      unix_now([] { return static_cast<int64_t>(unix_now_secs()); }) {}

uint64_t ShareSession::kick_generation(int64_t member_id) {
  std::lock_guard lock(kicks_mu);
  auto it = kicks.find(member_id);
  return it == kicks.end() ? 0 : it->second;
}

void ShareSession::forget_member(int64_t member_id) {
  std::lock_guard lock(members_mu);
  members.erase(member_id);
  // Moves even when the member was not cached, as a read may be under way.
  ++members_generation;
}

void ShareSession::raise_kick(int64_t member_id) {
  {
    std::lock_guard lock(kicks_mu);
    ++kicks[member_id];
  }
  wake.notify();
}

}  // namespace tagloom::share
