/*
 * Builds the share events, sends them to member sockets and the desktop window, and keeps the list
 * of members who are online. A member has one presence entry however many sockets are open, and
 * the entry counts them. Opening and closing sockets change that count under `presence_mu`; the
 * list is then copied, the mutex released, and the copy sorted and sent. Closing the last socket
 * also frees the member's image locks.
 */
#include "share/events.hpp"

#include <algorithm>

#include "lib/app_handle.hpp"
#include "share/locks.hpp"
#include "share/session_api.hpp"

namespace tagloom::share {

std::string share_event_text(std::string_view kind, const sorted_json& payload) {
  // Anything but an object is replaced by an empty one, since "kind" needs an object to go into. A
  // "kind" already in the payload is overwritten.
  sorted_json body = payload.is_object() ? payload : sorted_json::object();
  body["kind"] = std::string(kind);
  sorted_json wrapper = {{"name", "share-event"}, {"payload", std::move(body)}};
  return dump_json(wrapper);
}

void broadcast_share_event(ShareSession& session, std::string_view kind, sorted_json payload) {
  if (!payload.is_object()) payload = sorted_json::object();
  payload["kind"] = std::string(kind);
  // Copies the payload instead of moving it, because the emit below still needs it.
  sorted_json wrapper = {{"name", "share-event"}, {"payload", payload}};
  // Written once; every member socket shares the one text.
  session.events.send(dump_json(wrapper));
  // Notified after the send, so a reader woken by it finds the text already queued.
  session.wake.notify();
  (void)session.app->emit("share-event", json(payload));
}

std::vector<PresenceEntry> list_presence(const std::map<int64_t, PresenceEntry>& presence) {
  std::vector<PresenceEntry> out;
  out.reserve(presence.size());
  for (const auto& [id, entry] : presence) out.push_back(entry);
  return out;
}

void sort_presence(std::vector<PresenceEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PresenceEntry& a, const PresenceEntry& b) { return a.since < b.since; });
}

sorted_json encode_presence_json(const std::vector<PresenceEntry>& entries) {
  sorted_json out = sorted_json::array();
  for (const auto& e : entries) {
    // Both branches are spelled as sorted_json because the conditional operator needs a common
    // type.
    out.push_back(sorted_json{{"imageId", e.imageId ? sorted_json(*e.imageId) : sorted_json(nullptr)},
                              {"memberId", e.memberId},
                              {"name", e.name},
                              {"role", e.role},
                              {"since", e.since}});
  }
  return out;
}

std::optional<PresenceEntry> remove_presence(std::map<int64_t, PresenceEntry>& presence, int64_t member_id) {
  auto it = presence.find(member_id);
  if (it == presence.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored entry.
  PresenceEntry entry = std::move(it->second);
  presence.erase(it);
  return entry;
}

void broadcast_presence(ShareSession& session) {
  std::vector<PresenceEntry> online;
  {
    // Held for the copy only, so sorting, encoding and sending do not block sockets that open or
    // close.
    std::lock_guard lock(session.presence_mu);
    online = list_presence(session.presence);
  }
  sort_presence(online);
  broadcast_share_event(session, "presence", sorted_json{{"online", encode_presence_json(online)}});
}

std::string open_member_presence(ShareSession& session, const team::Member& member) {
  int64_t now = session.unix_now();
  bool added = false;
  {
    std::lock_guard lock(session.presence_mu);
    // Finds or inserts in one step under the mutex, so two sockets of one member opening together
    // make one entry with a count of 2. Name, role and `since` stay as the first socket set them.
    auto [it, fresh] = session.presence.try_emplace(member.id);
    added = fresh;
    if (added) {
      it->second.memberId = member.id;
      it->second.name = member.name;
      it->second.role = member.role;
      it->second.since = now;
      it->second.sockets = 1;
    } else {
      ++it->second.sockets;
    }
  }
  // One broadcast per change of the list, not per socket: every broadcast reaches every socket.
  if (added) broadcast_presence(session);
  // Read again after the broadcast, so the new socket starts from the current list, including
  // members who joined meanwhile.
  std::vector<PresenceEntry> snapshot;
  {
    std::lock_guard lock(session.presence_mu);
    snapshot = list_presence(session.presence);
  }
  return share_event_text("presence", sorted_json{{"online", encode_presence_json(snapshot)}});
}

void close_member_presence(ShareSession& session, int64_t member_id) {
  bool removed = false;
  {
    std::lock_guard lock(session.presence_mu);
    auto it = session.presence.find(member_id);
    if (it != session.presence.end()) {
      // With two sockets, closing one leaves a count of 1 and sends nothing; closing the other
      // takes the branch that removes the entry.
      if (it->second.sockets >= 2) {
        --it->second.sockets;
      } else {
        remove_presence(session.presence, member_id);
        removed = true;
      }
    }
  }
  if (!removed) return;
  // Must run after `presence_mu` is released, since broadcast_presence takes it again. The freed
  // locks are announced before the shorter member list.
  release_member_locks(session, member_id);
  broadcast_presence(session);
}

}  // namespace tagloom::share
