#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tagloom {
namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path);
// Writes to a temporary file in the same folder, flushes it and renames it over `path`.
// `mode` is applied to the new file before any byte is written.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// A path as UTF-8 text for messages and JSON.
std::string path_text(const fs::path& p);
// True when `child`, after resolving "." and ".." lexically, lies inside `root`.
bool path_is_within(const fs::path& root, const fs::path& child);
}  // namespace tagloom
