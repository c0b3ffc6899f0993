#pragma once
// recent.json: the projects opened last, newest first, in the per-user settings folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::images {

inline constexpr const char* kRecentFile = "recent.json";
inline constexpr size_t kRecentLimit = 20;

struct RecentProject {
  std::string path;
  std::string name;
  std::string task;
  int64_t opened_at = 0;
  bool exists = false;
  bool operator==(const RecentProject&) const = default;
};

json recent_to_json(const RecentProject& r);
// The whole list or nothing: any bad entry makes it empty. `exists` is left as stored.
std::vector<RecentProject> parse_recent_projects(std::string_view text);
// Missing or invalid file: empty. `exists` is recomputed for every entry. Never fails.
std::vector<RecentProject> read_recent_projects(const std::filesystem::path& dir);
// Creates the folder when missing and replaces the file.
Status write_recent_projects(const std::filesystem::path& dir, const std::vector<RecentProject>& list);

// Paths are compared byte for byte: the file systems here are case-sensitive.
bool same_recent_path(std::string_view a, std::string_view b);
// Drops every entry of `path`; returns how many went.
size_t remove_recent_path(std::vector<RecentProject>& list, std::string_view path);
// Puts `entry` first, dropping older entries of its path, and keeps at most kRecentLimit.
void push_recent(std::vector<RecentProject>& list, RecentProject entry);

}  // namespace tagloom::images
