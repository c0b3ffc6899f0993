/*
 * Keeps the list of projects opened last as one JSON array on disk. Reading parses the text
 * strictly and then looks on disk whether each project is still there; writing replaces the file
 * as a whole. push_recent and remove_recent_path change only the list in memory, so their effect
 * lasts only once the caller writes the list back.
 */
#include "images/recent.hpp"

#include <system_error>

#include "images/project_dir.hpp"
#include "support/fs_util.hpp"

namespace tagloom::images {

namespace fs = std::filesystem;

json recent_to_json(const RecentProject& r) {
  json j = json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  j["task"] = r.task;
  j["openedAt"] = r.opened_at;
  j["exists"] = r.exists;
  return j;
}

std::vector<RecentProject> parse_recent_projects(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<RecentProject> out;
  out.reserve(parsed->size());
  for (const auto& e : *parsed) {
    if (!e.is_object()) return {};
    RecentProject r;
    auto text_field = [&](const char* key, std::string& dst) {
      auto it = e.find(key);
      if (it == e.end() || !it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    if (!text_field("path", r.path) || !text_field("name", r.name) || !text_field("task", r.task)) return {};
    auto at = e.find("openedAt");
    if (at == e.end()) return {};
    // Tested before is_number_integer, which is true for unsigned numbers as well. A value above
    // INT64_MAX, such as 9223372036854775808, refuses the list instead of turning negative in the
    // cast.
    if (at->is_number_unsigned()) {
      if (at->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
      r.opened_at = static_cast<int64_t>(at->get<uint64_t>());
    } else if (at->is_number_integer()) {
      r.opened_at = at->get<int64_t>();
    } else {
      // Fractions such as 1.5 end here too.
      return {};
    }
    // Optional: a missing or null value leaves the default false.
    if (auto ex = e.find("exists"); ex != e.end() && !ex->is_null()) {
      if (!ex->is_boolean()) return {};
      r.exists = ex->get<bool>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecentProject> read_recent_projects(const fs::path& dir) {
  auto text = read_file(dir / kRecentFile);
  if (!text) return {};
  auto list = parse_recent_projects(*text);
  for (auto& r : list) {
    std::error_code ec;
    // A folder that cannot be examined counts as missing; its entry stays in the list.
    r.exists = fs::exists(fs::path(r.path) / kProjectFile, ec) && !ec;
  }
  return list;
}

Status write_recent_projects(const fs::path& dir, const std::vector<RecentProject>& list) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io_code(ec));
  json arr = json::array();
  for (const auto& r : list) arr.push_back(recent_to_json(r));
  std::string text;
  // dump throws on a string that is not valid UTF-8. That becomes an error here, before the old
  // file is touched.
  try {
    text = arr.dump(2);
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
  return write_file_atomic(dir / kRecentFile, text);
}

bool same_recent_path(std::string_view a, std::string_view b) { return a == b; }

size_t remove_recent_path(std::vector<RecentProject>& list, std::string_view path) {
  return std::erase_if(list, [&](const RecentProject& r) { return same_recent_path(r.path, path); });
}

void push_recent(std::vector<RecentProject>& list, RecentProject entry) {
  // Must come before the move below, which empties entry.path.
  remove_recent_path(list, entry.path);
  list.insert(list.begin(), std::move(entry));
  // Cuts from the end, where the oldest are: a new path on a full list of 20 makes 21, and the
  // last one goes.
  if (list.size() > kRecentLimit) list.resize(kRecentLimit);
}

}  // namespace tagloom::images
