#pragma once
// The last health report in .cache/health.json and the dismissed findings in health_ignore.json.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "health/report.hpp"
#include "state/project.hpp"

namespace tagloom::health {

std::filesystem::path health_report_path(const std::filesystem::path& root);
std::filesystem::path health_ignore_path(const std::filesystem::path& root);
Result<std::string> encode_health_report_json(const HealthReport& r);

// The ignore list; a missing or malformed file gives the empty set.
std::unordered_set<std::string> read_health_ignore(const std::filesystem::path& root);
// The list's file form: sorted by bytes, one key per line, two spaces of indent, no final newline.
std::string health_ignore_text(const std::unordered_set<std::string>& keys);
// Adds `keys` to the list and writes it back; one caller at a time in this process, so quick
// dismissals never lose a key.
Status add_health_ignore(const std::filesystem::path& root, const std::vector<std::string>& keys);

// The stored report measured against the project now: dismissed findings and findings of deleted
// images dropped, every kept finding keyed, groups cut to existing images, texts in the current
// language. None when no readable report is stored.
Result<std::optional<HealthReport>> load_health_report(state::Project& project);
// The filtering step alone, for a report already in hand.
HealthReport filter_health_report(HealthReport r, const std::unordered_set<int64_t>& existing,
                                  const std::unordered_set<std::string>& ignored);

// Creates .cache, writes the report there atomically and reads it back through the loader; the
// computed report is returned when the stored one cannot be read.
Result<HealthReport> store_health_report(state::Project& project, HealthReport r);

}  // namespace tagloom::health
