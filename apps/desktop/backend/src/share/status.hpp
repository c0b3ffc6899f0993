#pragma once
// What the desktop shows of a share: the status record, its JSON and the LAN address.
#include <cstdint>
#include <string>
#include <vector>

#include "share/session.hpp"
#include "support/json_strict.hpp"

namespace tagloom::share {

// A member whose sign-ins are being held back after many failed tries: someone is guessing.
struct HeldSignIn {
  int64_t memberId = 0;
  std::string name;
  int64_t tries = 0;
  int64_t last = 0;  // unix seconds of the last failed try that was checked
};

struct ShareStatus {
  bool running = false;
  ShareOptions options;
  std::vector<std::string> lanUrls;
  RelayStatus relay;
  std::vector<PresenceEntry> online;
  std::vector<HeldSignIn> signInHeld;
};

// The running session's status: live options, its port's LAN address, relay copy and the online
// list sorted by `since` (stable). Takes the session's locks one at a time; never fails.
ShareStatus build_share_status(ShareSession& session);
inline ShareStatus share_status_of(ShareSession& session) { return build_share_status(session); }
// The status when no share runs: the given (stored or default) options, nothing else.
ShareStatus stopped_share_status(ShareOptions options);
// Keys in record order; presence entries {memberId, name, role, imageId, since}; held sign-ins
// {memberId, name, tries, last}.
json share_status_json(const ShareStatus& status);
json relay_status_json(const RelayStatus& relay);
json presence_status_json(const PresenceEntry& entry);

// {"http://A:PORT/"}, A the address of the interface the default route leaves by (a UDP connect,
// which sends nothing), "127.0.0.1" when there is none.
std::vector<std::string> lan_addresses(uint16_t port);
// The route probe's target, a dotted IPv4 address; tests point it at 127.0.0.1.
void set_lan_probe_target(std::string ipv4);

}  // namespace tagloom::share
