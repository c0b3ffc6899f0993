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
  // Written as text in one pass, in the key order the sorted serialiser gave.
  std::string classes = "{\"classes\":[";
  for (size_t c = 0; c < job.classes->size(); ++c) {
    if (c) classes += ',';
    append_json_string(classes, (*job.classes)[c]);
  }
  classes += "],\"images\":[";
  for (auto& s : job.splits) {
    std::string doc = classes;
    bool first = true;
    for (auto& im : *job.images) {
      if (export_split_name(im.split) != s || !im.tag_class) continue;
      const std::string& folder = folders[*im.tag_class];
      TRY(make_dirs(job.out / s / folder));
      TRY(place_image_file(im.source_path, job.out / s / folder / im.file_name, im.image_id, job.copy,
                           job.result->placed_files));
      if (!first) doc += ',';
      first = false;
      doc += "{\"file\":";
      append_json_string(doc, s + "/" + folder + "/" + im.file_name);
      doc += ",\"id\":";
      append_json_int(doc, im.image_id);
      doc += ",\"label\":";
      append_json_int(doc, *im.tag_class);
      doc += '}';
      job.report();
    }
    doc += "]}";
    TRY(write_new_file(job.out / "annotations" / (s + ".json"), doc));
  }
  TRY(write_new_file(job.out / "classes.txt", joined_lines(*job.classes)));
  return {};
}

}  // namespace detail
}  // namespace tagloom::dataset_export
