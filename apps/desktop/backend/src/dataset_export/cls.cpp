/*
 * Writes the classification layout: pictures in one folder per split and class, one JSON file per
 * split, and a class list at the end. Folder names are worked out once and indexed by class
 * number, and both the picture paths and the JSON take them from that one list, so the two agree.
 * Each split is finished before the next begins, and the first failing step ends the export.
 */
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
      // Gives the byte length of one code point, or a value not above zero for broken UTF-8. A
      // broken byte becomes U+FFFD and only that byte is skipped, so reading picks up again at the
      // next valid character.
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
    // The set holds the final names, so a made-up suffix is checked too: "Cat", "cat", "cat_2"
    // give "Cat", "cat_2", "cat_2_2".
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
    std::vector<const ExportImage*> members;
    std::vector<bool> has_folder(folders.size(), false);
    for (auto& im : *job.images) {
      // Untagged images are dropped here, which is what lets the later steps dereference
      // `tag_class` unchecked. Its value must be below the number of classes, as it indexes
      // `folders`.
      if (export_split_name(im.split) != s || !im.tag_class) continue;
      members.push_back(&im);
      has_folder[*im.tag_class] = true;
    }
    // The split's class folders first, so the pictures can be placed from several threads.
    for (size_t c = 0; c < folders.size(); ++c)
      if (has_folder[c]) TRY(make_dirs(job.out / s / folders[c]));
    auto place = [&](size_t i, PlacedFile& placed) -> Status {
      const ExportImage& im = *members[i];
      auto to = job.out / s / folders[*im.tag_class] / im.file_name;
      TRY(place_picture(im.source_path, to, job.copy));
      placed = {std::move(to), im.image_id};
      return {};
    };
    // There is no label file per picture, so the label step does nothing and there is nothing to
    // remove.
    TRY(place_and_label_each(job, members.size(), place, [](size_t) { return Status{}; }, {}));

    std::string doc = classes;
    for (size_t i = 0; i < members.size(); ++i) {
      const ExportImage& im = *members[i];
      if (i) doc += ',';
      doc += "{\"file\":";
      append_json_string(doc, s + "/" + folders[*im.tag_class] + "/" + im.file_name);
      doc += ",\"id\":";
      append_json_int(doc, im.image_id);
      doc += ",\"label\":";
      append_json_int(doc, *im.tag_class);
      doc += '}';
    }
    doc += "]}";
    TRY(write_new_file(job.out / "annotations" / (s + ".json"), doc));
  }
  TRY(write_new_file(job.out / "classes.txt", joined_lines(*job.classes)));
  return {};
}

}  // namespace detail
}  // namespace tagloom::dataset_export
