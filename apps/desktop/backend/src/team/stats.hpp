#pragma once
// Per-person figures over the activity log for a closed range of Unix seconds, and their CSV.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"
#include "team/members.hpp"

namespace tagloom::team {

// Gaps between two actions shorter than this count as working time.
constexpr int64_t kActiveGapLimit = 301;

// The host (id 0) first when it has assigned images, submissions or reviews; then every member.
Result<std::vector<MemberStats>> member_stats(state::Project& project, int64_t from, int64_t to, std::string_view host_name);

// The file's bytes: BOM, the translated header, one LF-ended line per row.
std::string team_csv_text(const std::vector<MemberStats>& rows);
// Writes the statistics of the range to `path` (created or truncated); the number of rows.
Result<int64_t> write_team_csv(state::Project& project, int64_t from, int64_t to, std::string_view host_name,
                               const std::filesystem::path& path);

}  // namespace tagloom::team
