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
// Copies the regular file `from` (links followed) to `to`, which must not exist yet, in the kernel
// where it can (copy_file_range, which also shares blocks on a file system that can); where the
// kernel refuses or stops short, the rest goes through read and write. Gives the copy's descriptor,
// open for reading and writing, for the caller to close; on failure nothing is left at `to`.
Result<int> copy_to_new_file(const fs::path& from, const fs::path& to, unsigned mode = 0644);
// A path as UTF-8 text for messages and JSON.
std::string path_text(const fs::path& p);
// True when `child`, after resolving "." and ".." lexically, lies inside `root`.
bool path_is_within(const fs::path& root, const fs::path& child);
}  // namespace tagloom
