#pragma once
// Share events, presence and the kick.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/session.hpp"
#include "support/json_strict.hpp"
#include "team/members.hpp"

namespace tagloom::share {

// {"name":"share-event","payload":{...,"kind":kind}}, compact, keys sorted; what the ring carries.
std::string share_event_text(std::string_view kind, const sorted_json& payload);
// Sends a "presence" event with the current presence list sorted by `since`.
void broadcast_presence(ShareSession& session);
// Copies of all entries in the map's order; the caller holds `presence_mu`.
std::vector<PresenceEntry> list_presence(const std::map<int64_t, PresenceEntry>& presence);
// Sorted by `since`, ties keeping their order.
void sort_presence(std::vector<PresenceEntry>& entries);
// [{imageId, memberId, name, role, since}, ...] in the list's order.
sorted_json encode_presence_json(const std::vector<PresenceEntry>& entries);
// The caller holds `presence_mu`.
std::optional<PresenceEntry> remove_presence(std::map<int64_t, PresenceEntry>& presence, int64_t member_id);

// A member socket opening: adds the member's entry and broadcasts presence, or counts one more
// socket (nothing visible changed, nothing sent). Returns the unsorted snapshot text the new
// socket sends first.
std::string open_member_presence(ShareSession& session, const team::Member& member);
// A member socket ending: one socket less, or the entry removed with the member's locks freed
// and presence broadcast; a missing entry is left alone (a kick or the stop told everyone).
void close_member_presence(ShareSession& session, int64_t member_id);

}  // namespace tagloom::share
