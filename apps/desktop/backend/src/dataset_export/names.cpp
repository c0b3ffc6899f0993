/*
 * Settles the file names of an export before anything is written, and looks images up by id. Names
 * are handed out in list order, so the order of the list decides which image keeps its own name.
 */
#include "dataset_export/names.hpp"

#include <unordered_set>

#include "dataset_export/text.hpp"

namespace tagloom::dataset_export {

namespace {
bool is_plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}
}  // namespace

void make_export_names_unique(std::vector<ExportImage>& images) {
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> stems;
  auto is_free = [&](const std::string& name) {
    std::string low = unicode_lower(name);
    // The stem counts as well as the name: after "a.jpg" with id 3, "A.png" with id 7 becomes
    // "7_A.png", and "7_2_A.png" if that is taken too.
    return !names.count(low) && !stems.count(file_stem(low));
  };
  for (auto& im : images) {
    std::string id = std::to_string(im.image_id);
    if (!is_plain_name(im.file_name)) im.file_name = id + ".jpg";
    if (!is_free(im.file_name)) {
      std::string candidate = id + "_" + im.file_name;
      for (uint64_t n = 2; !is_free(candidate); ++n) candidate = id + "_" + std::to_string(n) + "_" + im.file_name;
      im.file_name = std::move(candidate);
    }
    std::string low = unicode_lower(im.file_name);
    stems.insert(file_stem(low));
    names.insert(std::move(low));
  }
}

std::unordered_map<int64_t, size_t> index_by_image_id(const std::vector<ExportImage>& images) {
  std::unordered_map<int64_t, size_t> m;
  m.reserve(images.size());
  // With a repeated id `emplace` keeps the first position.
  for (size_t i = 0; i < images.size(); ++i) m.emplace(images[i].image_id, i);
  return m;
}

}  // namespace tagloom::dataset_export
