// Temporary stand-ins for the collaboration state, so the server can be run before it lands.
#include <algorithm>
#include <chrono>

#include "lib/app_handle.hpp"
#include "share/events.hpp"
#include "share/locks.hpp"
#include "share/options.hpp"
#include "share/review.hpp"
#include "share/session_api.hpp"
#include "share/share.hpp"
#include "share/status.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"

namespace tagloom::share {

// A payload that is not an object is replaced by an empty one, and "kind" is written last, so it
// overrides a "kind" already in the payload. For example, kind "lock" with {"imageId": 7} gives
// the name "share-event" and a payload holding both imageId 7 and kind "lock".
std::string share_event_text(std::string_view kind, const sorted_json& payload) {
  sorted_json p = payload.is_object() ? payload : sorted_json::object();
  p["kind"] = std::string(kind);
  return dump_json(sorted_json{{"name", "share-event"}, {"payload", p}});
}

std::vector<PresenceEntry> list_presence(const std::map<int64_t, PresenceEntry>& presence) {
  std::vector<PresenceEntry> out;
  for (auto& [k, v] : presence) out.push_back(v);
  return out;
}
// Callers pass a list copied out of a map in member id order; the stable sort keeps that order
// among members whose `since` falls in the same second.
void sort_presence(std::vector<PresenceEntry>& e) {
  std::stable_sort(e.begin(), e.end(), [](auto& a, auto& b) { return a.since < b.since; });
}
sorted_json encode_presence_json(const std::vector<PresenceEntry>& entries) {
  sorted_json out = sorted_json::array();
  for (auto& e : entries)
    out.push_back({{"imageId", e.imageId ? sorted_json(*e.imageId) : sorted_json(nullptr)}, {"memberId", e.memberId},
                   {"name", e.name}, {"role", e.role}, {"since", e.since}});
  return out;
}
// The list is copied under presence_mu, then sorted, encoded and sent after the mutex is released,
// because no session mutex may be held across an event.
void broadcast_presence(ShareSession& s) {
  std::vector<PresenceEntry> list;
  {
    std::lock_guard lock(s.presence_mu);
    list = list_presence(s.presence);
  }
  sort_presence(list);
  broadcast_share_event(s, "presence", {{"online", encode_presence_json(list)}});
}
// Counts one more socket for the member and tells everyone. The returned text comes from a second
// read after the broadcast, so it may already include changes made in between.
std::string open_member_presence(ShareSession& s, const team::Member& m) {
  {
    std::lock_guard lock(s.presence_mu);
    auto& e = s.presence[m.id];
    // The map's operator[] creates a missing entry with zero sockets, so zero marks a new arrival.
    // Further sockets of the same member keep the first one's name, role and `since`.
    if (e.sockets == 0) {
      e.memberId = m.id;
      e.name = m.name;
      e.role = m.role;
      e.since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    e.sockets++;
  }
  broadcast_presence(s);
  std::vector<PresenceEntry> list;
  {
    std::lock_guard lock(s.presence_mu);
    list = list_presence(s.presence);
  }
  return share_event_text("presence", {{"online", encode_presence_json(list)}});
}
// Each call must match one open_member_presence. With two sockets open, the first close only
// lowers the count to 1; the second erases the entry and frees the member's image locks. An
// unknown id changes nothing but still sends the presence list.
void close_member_presence(ShareSession& s, int64_t id) {
  bool release = false;
  {
    std::lock_guard lock(s.presence_mu);
    auto it = s.presence.find(id);
    if (it != s.presence.end()) {
      if (it->second.sockets >= 2) it->second.sockets--;
      else {
        s.presence.erase(it);
        release = true;
      }
    }
  }
  // Runs after presence_mu is released, since it takes locks_mu and broadcasts.
  if (release) release_member_locks(s, id);
  broadcast_presence(s);
}

// The end is exclusive: at exactly taken + kImageLockLife the lock has expired.
bool lock_is_live(const ImageLock& l, std::chrono::steady_clock::time_point now) { return now < l.taken + kImageLockLife; }
// Returns the other holder's name when the image is taken, or nullopt when the caller now has it.
// The check and the write share one hold of locks_mu, so two members cannot both win. An expired
// lock is overwritten, and the member's own lock is renewed with a fresh time, which also sends a
// "lock" event.
std::optional<std::string> acquire_image_lock(ShareSession& s, const team::Member& m, int64_t image) {
  std::optional<std::string> holder;
  {
    std::lock_guard lock(s.locks_mu);
    auto it = s.locks.find(image);
    if (it != s.locks.end() && it->second.memberId != m.id && lock_is_live(it->second, s.now())) holder = it->second.holder;
    else s.locks[image] = ImageLock{m.name, s.now(), m.id};
  }
  if (!holder) broadcast_share_event(s, "lock", {{"imageId", image}, {"holder", m.name}, {"memberId", m.id}});
  return holder;
}
void release_member_locks(ShareSession& s, int64_t id) {
  std::vector<int64_t> freed;
  {
    std::lock_guard lock(s.locks_mu);
    for (auto it = s.locks.begin(); it != s.locks.end();)
      if (it->second.memberId == id) {
        freed.push_back(it->first);
        // erase returns the next element, so the loop steps forward only when it keeps an entry.
        it = s.locks.erase(it);
      } else ++it;
  }
  for (auto i : freed) broadcast_share_event(s, "lock", {{"imageId", i}, {"holder", nullptr}});
}
void touch_member_locks(ShareSession&, int64_t) {}
void set_presence_image(ShareSession& s, int64_t id, std::optional<int64_t> image) {
  bool changed = false;
  {
    std::lock_guard lock(s.presence_mu);
    auto it = s.presence.find(id);
    // Viewing the same image again, or a member with no presence entry, sends nothing. Going from
    // an image to none counts as a change.
    if (it != s.presence.end() && it->second.imageId != image) {
      it->second.imageId = image;
      changed = true;
    }
  }
  if (changed) broadcast_presence(s);
}
Result<ImageAssignmentInfo> read_image_assignment(state::Project&, int64_t, std::string_view) { return ImageAssignmentInfo{}; }
sorted_json encode_assignment_json(const ImageAssignmentInfo&) { return sorted_json::object(); }
Result<std::string> review_as_member(ShareSession&, const team::Member& m, int64_t, bool, std::string_view) {
  if (m.role != "admin" && m.role != "reviewer") return fail(AppError::message(i18n::translate("只有审核员能审核")));
  return std::string("reviewed");
}
void install_share_session(const std::shared_ptr<Share>& share, std::shared_ptr<ShareSession> session) {
  std::lock_guard lock(share->mu);
  share->session = std::move(session);
}
// A key that is absent leaves the ShareOptions default in place.
std::optional<ShareOptions> share_options_from_json(const json& v) {
  ShareOptions o;
  if (v.contains("port")) o.port = v["port"].get<uint16_t>();
  if (v.contains("allowAi")) o.allowAi = v["allowAi"];
  if (v.contains("membersEditLabels")) o.membersEditLabels = v["membersEditLabels"];
  if (v.contains("mode")) o.mode = v["mode"];
  return o;
}
Status save_share_options(state::Project&, const ShareOptions&) { return {}; }
ShareStatus build_share_status(ShareSession& s) {
  ShareStatus st;
  st.running = true;
  std::lock_guard lock(s.options_mu);
  st.options = s.options;
  return st;
}
json share_status_json(const ShareStatus& st) { return json{{"running", st.running}}; }

}  // namespace tagloom::share
