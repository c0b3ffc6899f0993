/*
 * Manages the per-image locks that keep two members from editing the same picture, and reads who
 * is assigned to an image. Taking a lock drops the member's other locks, so a member holds at most
 * one; it lapses after kImageLockLife unless activity refreshes it. Lock changes happen under
 * `locks_mu` and presence changes under `presence_mu`, one after the other and never nested, and
 * events go out once the mutex is released. check_image_lock is the test to make before a change
 * to an image.
 */
#include "share/locks.hpp"

#include <sqlite3.h>

#include <vector>

#include "i18n/translate.hpp"
#include "share/events.hpp"
#include "share/session_api.hpp"
#include "state/project.hpp"
#include "team/activity.hpp"

namespace tagloom::share {

bool lock_is_live(const ImageLock& lock, std::chrono::steady_clock::time_point now) {
  // Callers read the clock before they wait for the mutex, so another thread may have stamped the
  // lock later than `now`. Such a lock is fresh.
  if (lock.taken >= now) return true;
  // The end is exclusive: a lock exactly kImageLockLife old has lapsed.
  return now - lock.taken < kImageLockLife;
}

namespace {
// A null holder tells clients that the image is free. Call it without `locks_mu`, since it
// broadcasts once per image.
void send_freed(ShareSession& session, const std::vector<int64_t>& images) {
  for (int64_t id : images)
    broadcast_share_event(session, "lock", sorted_json{{"imageId", id}, {"holder", nullptr}});
}
}  // namespace

// Returns nothing when the member got the lock, else the name of the member who holds it. The old
// locks are given up in both cases: moving from image 4 to a taken image 7 frees 4 and gains
// nothing.
std::optional<std::string> acquire_image_lock(ShareSession& session, const team::Member& member, int64_t image_id) {
  std::vector<int64_t> freed;
  std::optional<std::string> winner;
  {
    auto now = session.now();
    std::lock_guard lock(session.locks_mu);
    for (auto it = session.locks.begin(); it != session.locks.end();) {
      // The requested image is left out, so taking one's own lock again is not announced as freed
      // first.
      if (it->second.memberId == member.id && it->first != image_id) {
        freed.push_back(it->first);
        // erase invalidates the iterator, so the loop goes on from the one it returns.
        it = session.locks.erase(it);
      } else {
        ++it;
      }
    }
    auto it = session.locks.find(image_id);
    // Only another member's live lock refuses. A missing, lapsed or own lock is overwritten with a
    // new time.
    if (it != session.locks.end() && it->second.memberId != member.id && lock_is_live(it->second, now)) {
      winner = it->second.holder;
    } else {
      session.locks[image_id] = ImageLock{member.name, now, member.id};
    }
  }
  send_freed(session, freed);
  if (!winner)
    broadcast_share_event(session, "lock",
                          sorted_json{{"imageId", image_id}, {"holder", member.name}, {"memberId", member.id}});
  // Member 0 gets a presence entry here if it has none. For other members, set_presence_image
  // below only updates an entry that already exists.
  if (member.id == 0) {
    int64_t since = session.unix_now();
    std::lock_guard lock(session.presence_mu);
    auto [it, added] = session.presence.try_emplace(0);
    if (added) {
      it->second.memberId = 0;
      it->second.name = member.name;
      it->second.role = "admin";
      it->second.since = since;
      it->second.sockets = 1;
    }
    it->second.imageId = image_id;
  }
  // Also runs when the lock was refused, so presence shows the image the member asked for, whoever
  // holds it.
  set_presence_image(session, member.id, image_id);
  return winner;
}

void release_member_locks(ShareSession& session, int64_t member_id) {
  // The ids are collected under the mutex and announced after it is released.
  std::vector<int64_t> freed;
  {
    std::lock_guard lock(session.locks_mu);
    for (auto it = session.locks.begin(); it != session.locks.end();) {
      if (it->second.memberId == member_id) {
        freed.push_back(it->first);
        it = session.locks.erase(it);
      } else {
        ++it;
      }
    }
  }
  send_freed(session, freed);
}

// Sends no event, because the holder does not change. Lapsed locks still in the map are renewed
// too, as they are not removed when their time runs out.
void touch_member_locks(ShareSession& session, int64_t member_id) {
  auto now = session.now();
  std::lock_guard lock(session.locks_mu);
  for (auto& [id, l] : session.locks)
    if (l.memberId == member_id) l.taken = now;
}

void set_presence_image(ShareSession& session, int64_t member_id, std::optional<int64_t> image_id) {
  bool changed = false;
  {
    std::lock_guard lock(session.presence_mu);
    auto it = session.presence.find(member_id);
    // An empty image id means no image and compares like a value, so going from none to 7 is a
    // change and from 7 to 7 is not.
    if (it != session.presence.end() && it->second.imageId != image_id) {
      it->second.imageId = image_id;
      changed = true;
    }
  }
  // Done even when the image is unchanged, so repeated reports of the same image keep the lock
  // alive.
  touch_member_locks(session, member_id);
  if (changed) broadcast_presence(session);
}

// Tests without taking or renewing a lock. An image nobody has locked passes, so the answer blocks
// other members' edits but does not reserve the image.
Status check_image_lock(ShareSession& session, int64_t member_id, int64_t image_id) {
  // The name is copied out, so the message is built after the mutex is released.
  std::optional<std::string> holder;
  {
    auto now = session.now();
    std::lock_guard lock(session.locks_mu);
    auto it = session.locks.find(image_id);
    if (it != session.locks.end() && it->second.memberId != member_id && lock_is_live(it->second, now))
      holder = it->second.holder;
  }
  if (holder) return fail(AppError::message(i18n::tr("「{name}」正在标这张图，等他标完再改", {{"name", *holder}})));
  return {};
}

Result<ImageAssignmentInfo> read_image_assignment(state::Project& project, int64_t image_id,
                                                  std::string_view host_name) {
  std::optional<int64_t> ids[3];
  ImageAssignmentInfo info;
  {
    // This scope ends the database lock before load_member_names is called with the same project.
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT assignee, labeled_by, reviewed_by, reject_reason FROM images WHERE id = ?1"));
    TRY(st.bind_all(image_id));
    if (!TRY(st.step())) return fail(AppError::message(i18n::tr("图片不存在")));
    // SQLite converts NULL to 0 when read as an integer, and 0 is a member id here. Testing the
    // column type keeps "nobody" apart from member 0.
    for (int c = 0; c < 3; ++c)
      if (sqlite3_column_type(st.raw(), c) == SQLITE_INTEGER) ids[c] = st.col<int64_t>(c);
    info.rejectReason = st.col<std::string>(3);
  }
  auto names = TRY(team::load_member_names(project, host_name));
  auto name_of = [&](const std::optional<int64_t>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    auto it = names.find(*id);
    // An id without a known name comes out empty, just like an unset one.
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
  info.assignee = name_of(ids[0]);
  info.labeledBy = name_of(ids[1]);
  info.reviewedBy = name_of(ids[2]);
  return info;
}

// All four keys are written each time; a missing name becomes null.
json encode_assignment_json(const ImageAssignmentInfo& info) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  json j = json::object();
  j["assignee"] = opt(info.assignee);
  j["labeledBy"] = opt(info.labeledBy);
  j["reviewedBy"] = opt(info.reviewedBy);
  j["rejectReason"] = info.rejectReason;
  return j;
}

}  // namespace tagloom::share
