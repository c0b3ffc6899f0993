#pragma once
// An image's stored path and hash by id, and its thumbnail made on demand.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "images/decode.hpp"
#include "state/project.hpp"

namespace tagloom::images {

// (stored path, content hash); "图片不存在：{id}" when no row has the id.
Result<std::pair<std::string, std::string>> lookup_image_path(state::Project& project, int64_t id);
struct ImageRecord {
  std::string stored, hash;
  uint32_t width = 0, height = 0;
};
// Like lookup_image_path, with the picture's upright size.
Result<ImageRecord> lookup_image(state::Project& project, int64_t id);
// The file a stored path names: absolute paths as they are, others below the project folder.
fs::path resolve_stored_path(const fs::path& project_dir, const std::string& stored);
// The thumbnail's path, making the thumbnail first when it is missing.
Result<fs::path> ensure_thumbnail(const fs::path& project_dir, const std::string& stored, const std::string& hash);
inline Result<fs::path> ensure_thumbnail(state::Project& p, const std::string& stored, const std::string& hash) {
  return ensure_thumbnail(p.folder, stored, hash);
}

}  // namespace tagloom::images
