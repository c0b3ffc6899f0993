#pragma once
// A project is a folder: project.json, annotations.db, images/ and .cache/thumbs/.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::images {

inline constexpr const char* kProjectFile = "project.json";
inline constexpr uint32_t kFormatVersion = 1;

struct ProjectMeta {
  uint32_t format_version = kFormatVersion;
  std::string name;
  std::string task;
  int64_t created_at = 0;
};

// The pretty-printed text of project.json (two-space indent, no final line break).
Result<std::string> write_project_meta(const ProjectMeta& meta);
// Decodes project.json: all four keys required, others ignored, duplicates refused (Json errors).
Result<ProjectMeta> parse_project_meta(std::string_view text);

// True for the four task names.
bool is_known_task(std::string_view task);
// A folder name's limit on Linux file systems (NAME_MAX).
inline constexpr size_t kProjectNameMaxBytes = 255;
// The refusal for a project name, or none when it may name a folder: empty, "." or "..", a
// character of the nine no folder name on Windows may hold, a control character, or longer than
// a folder name may be.
std::optional<AppError> check_project_name(std::string_view trimmed);

// Makes <parent>/<trimmed name> with project.json and a migrated database, and opens it.
// Whatever was made stays on disk when a later step fails.
Result<std::shared_ptr<state::Project>> create_project_dir(const std::filesystem::path& parent,
                                                          std::string_view name, std::string_view task);
// Opens an existing project folder; the folder path is kept exactly as given.
Result<std::shared_ptr<state::Project>> load_project(const std::filesystem::path& folder);

// Free text made usable as a folder name; may be empty.
std::string sanitize_file_name(std::string_view text);

}  // namespace tagloom::images
