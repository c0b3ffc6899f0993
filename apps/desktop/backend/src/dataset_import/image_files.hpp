#pragma once
// The image files among and under a list of picked files and folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagloom::dataset_import {
namespace fs = std::filesystem;

// The text after the last "." of a file name; none for "name", ".hidden" and "..".
std::optional<std::string_view> name_extension(std::string_view file_name);
// The extension names one of the seven image formats (ASCII case folded); the file is not opened.
bool is_image_file(const fs::path& path);
// Component-by-component order; repeated separators, a trailing separator and "." parts ignored.
bool path_less(const fs::path& a, const fs::path& b);
// Files kept as spelled, folders walked at every depth following links (each folder entered once);
// sorted in path order without repeats. Unreadable or missing paths are left out silently.
std::vector<fs::path> collect_image_files(const std::vector<fs::path>& paths);

}  // namespace tagloom::dataset_import
