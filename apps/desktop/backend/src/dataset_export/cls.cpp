#include <unordered_set>

#include <utf8proc.h>

#include "dataset_export/class_folders.hpp"
#include "dataset_export/layouts.hpp"
#include "dataset_export/text.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_export {

std::vector<std::string> class_folder_names(const std::vector<std::string>& classes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (auto& name : classes) {
    std::string clean;
    size_t i = 0;
    while (i < name.size()) {
      utf8proc_int32_t cp;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                                static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
      if (n <= 0) {
        clean += "\xEF\xBF\xBD";
        i += 1;
        continue;
      }
      bool bad = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '\\' || cp == '/' || cp == ':' || cp == '*' ||
                 cp == '?' || cp == '"' || cp == '<' || cp == '>' || cp == '|';
      if (bad)
        clean += '_';
      else
        clean.append(name, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
    std::string base(trim_unicode(clean));
    while (!base.empty() && base.back() == '.') base.pop_back();
    if (base.empty()) base = "_";
    std::string candidate = base;
    for (uint64_t k = 2; taken.count(unicode_lower(candidate)); ++k) candidate = base + "_" + std::to_string(k);
    taken.insert(unicode_lower(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

namespace detail {

Status write_cls(WriteJob& job) {
  auto folders = class_folder_names(*job.classes);
  TRY(make_dirs(job.out / "annotations"));
  for (auto& s : job.splits) {
    sorted_json list = sorted_json::array();
    for (auto& im : *job.images) {
      if (export_split_name(im.split) != s || !im.tag_class) continue;
      const std::string& folder = folders[*im.tag_class];
      TRY(make_dirs(job.out / s / folder));
      TRY(place_image_file(im.source_path, job.out / s / folder / im.file_name, im.image_id, job.copy,
                           job.result->placed_files));
      sorted_json entry = sorted_json::object();
      entry["file"] = s + "/" + folder + "/" + im.file_name;
      entry["id"] = im.image_id;
      entry["label"] = *im.tag_class;
      list.push_back(std::move(entry));
      job.report();
    }
    sorted_json doc = sorted_json::object();
    doc["classes"] = *job.classes;
    doc["images"] = std::move(list);
    TRY(write_new_file(job.out / "annotations" / (s + ".json"), json_value_to_vec(doc)));
  }
  TRY(write_new_file(job.out / "classes.txt", joined_lines(*job.classes)));
  return {};
}

}  // namespace detail
}  // namespace tagloom::dataset_export
