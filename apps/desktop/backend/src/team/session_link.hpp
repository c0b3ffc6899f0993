#pragma once
// What member and assignment changes tell a collaboration session serving the project. The
// commands link to the running session; tests put a recorder in its place.
#include <cstdint>
#include <string_view>

#include "support/json_strict.hpp"

namespace tagloom::team {

class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Whether a session serves the project now; asked only after the database work is done.
  virtual bool active() = 0;
  virtual void kick_member(int64_t member_id) = 0;
  // The member's name, role or state changed: whatever the session keeps of it is stale.
  virtual void member_changed(int64_t /*member_id*/) {}
  virtual void emit_share_status() = 0;
  virtual void broadcast_share_event(std::string_view kind, sorted_json payload) = 0;
};

// A project nobody shares.
class NoSession final : public SessionLink {
 public:
  bool active() override { return false; }
  void kick_member(int64_t) override {}
  void emit_share_status() override {}
  void broadcast_share_event(std::string_view, sorted_json) override {}
};

}  // namespace tagloom::team
