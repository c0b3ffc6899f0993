#pragma once
// Team members and their statistics, as far as the project store and the collaboration replies need them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::team {

struct Member {
  int64_t id = 0;  // 0 is the desktop user
  std::string name;
  std::string role;  // "admin", "reviewer" or "annotator"
  bool disabled = false;
  int64_t created_at = 0;
  int64_t assigned = 0;
  int64_t done = 0;
  int64_t rejected = 0;
};

struct MemberStats {
  int64_t member_id = 0;
  std::string name;
  std::string role;
  int64_t assigned = 0;
  int64_t submitted = 0;
  int64_t objects = 0;
  int64_t passed = 0;
  int64_t rejected = 0;
  int64_t reviews = 0;
  int64_t active_secs = 0;
};

// A change asked of one member; each absent key leaves its property as it is.
struct MemberPatch {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> role = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::optional<bool> disabled = std::nullopt;
};

// The desktop user while a collaboration session runs: id 0, role "admin".
Member make_host_member(std::string_view host_name);

sorted_json member_value(const Member& m);
// Null for none.
sorted_json member_stats_value(const std::optional<MemberStats>& s);
// The first row of `member_id`, or none.
std::optional<MemberStats> find_member_stats(int64_t member_id, const std::vector<MemberStats>& rows);

// Desktop replies keep the record's field order.
json member_json(const Member& m);
json member_stats_json(const MemberStats& s);

}  // namespace tagloom::team
