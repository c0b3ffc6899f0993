#pragma once
// Folder scanning for dataset import: split words, subfolders, annotation-file search, the image
// index by file name, and small readers of JSON arrays.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataset_import/image_files.hpp"

namespace tagloom::dataset_import {
namespace fs = std::filesystem;

// Full Unicode lower-case mapping; invalid UTF-8 becomes U+FFFD first.
std::string unicode_lower(std::string_view s);
// The last component of a path as text (invalid parts U+FFFD); none for "..", a root or an empty path.
std::optional<std::string> file_name_text(const fs::path& p);
// "train"/"training", "val"/"valid"/"validation", "test"/"testing", compared after lower-casing.
std::optional<std::string> split_word(std::string_view folder_name);
// The nearest folder above the file named by a split word.
std::optional<std::string> split_from_path(const fs::path& p);

// Folders directly inside `folder` (links to folders included), in path order.
std::vector<fs::path> list_subfolders(const fs::path& folder);
using SplitFolder = std::pair<std::optional<std::string>, fs::path>;
// For each folder in order, its split paired with each of its subfolders.
std::vector<SplitFolder> class_folders_with_split(const std::vector<fs::path>& folders);

enum class EntryType { Folder, Link, File, Other };
struct WalkEntry {
  fs::path path;
  EntryType type;
  int depth;
};
// Depth first from `start` (entered even when it is a link), entries in listing order; folders are
// yielded before their contents. max_depth < 0: no limit. Unreadable entries are skipped.
void walk_tree(const fs::path& start, int max_depth, bool follow_links,
               const std::function<void(const WalkEntry&)>& visit);

// JSON files up to three levels down holding the quoted words images, annotations and categories;
// links are not followed. In path order.
std::vector<fs::path> find_coco_files(const fs::path& folder);
// Every .xml file below the folder, links not followed; in path order.
std::vector<fs::path> find_xml_files(const fs::path& folder);

// Lower-cased file name → image path; a later path with the same key replaces the earlier one.
using NameIndex = std::unordered_map<std::string, fs::path>;
NameIndex index_images_by_name(const std::vector<fs::path>& images);

// The string elements of an array, in order; none for a missing or non-array value.
template <class J>
std::vector<std::string> next_json_string(const J* arr) {
  std::vector<std::string> out;
  if (!arr || !arr->is_array()) return out;
  for (auto& e : *arr)
    if (e.is_string()) out.push_back(e.template get<std::string>());
  return out;
}

// The pairs (a-1, b-1) of elements [a, b, ...] whose a and b are whole non-negative JSON integers
// with 1 <= a, b <= k.
template <class J>
std::vector<std::pair<uint32_t, uint32_t>> next_skeleton_pair(const J* arr, uint64_t k) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!arr || !arr->is_array()) return out;
  auto index = [k](const J& v) -> std::optional<uint32_t> {
    uint64_t n;
    if (v.is_number_unsigned())
      n = v.template get<uint64_t>();
    else if (v.is_number_integer() && v.template get<int64_t>() >= 0)
      n = static_cast<uint64_t>(v.template get<int64_t>());
    else
      return std::nullopt;
    if (n < 1 || n > k || n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n - 1);
  };
  for (auto& e : *arr) {
    if (!e.is_array() || e.size() < 2) continue;
    auto a = index(e[0]);
    auto b = index(e[1]);
    if (a && b) out.emplace_back(*a, *b);
  }
  return out;
}

}  // namespace tagloom::dataset_import
