/*
 * Chooses the reader for a picked folder. A classify project takes class folders, optionally
 * grouped by split; other tasks try COCO, VOC and YOLO in that order. Finding COCO files settles
 * the choice, whereas the VOC reader may return nothing and let YOLO have its turn. An outcome
 * without images, or a YOLO result without shapes, becomes a message telling the user which
 * layouts are supported.
 */
#include <sys/stat.h>

#include "dataset_import/readers.hpp"
#include "dataset_import/scan.hpp"
#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

Result<ImportedDataset> read_class_folders(const fs::path& folder) {
  auto subs = list_subfolders(folder);
  // Folders that are never classes (hidden ones, an exported "annotations") don't decide the
  // layout either, so a dataset written as train/, val/ and annotations/ keeps its splits.
  auto never_a_class = [](const fs::path& p) {
    auto name = file_name_text(p);
    // A name that can't be read still takes part in the decision, where it rules out the split
    // layout.
    if (!name) return false;
    std::string n(trim_unicode(*name));
    return !n.empty() && (n.front() == '.' || ascii_lower(n) == "annotations");
  };
  std::vector<fs::path> deciding;
  for (auto& s : subs)
    if (!never_a_class(s)) deciding.push_back(s);
  // Every deciding folder must be a split word. With train/, val/ and cat/ side by side, all three
  // are read as classes without a split.
  bool two_levels = !deciding.empty();
  for (auto& s : deciding) {
    auto name = file_name_text(s);
    if (!name || !split_word(*name)) {
      two_levels = false;
      break;
    }
  }
  std::vector<SplitFolder> entries;
  if (two_levels) {
    entries = class_folders_with_split(deciding);
  } else {
    for (auto& s : subs) entries.emplace_back(std::nullopt, s);
  }

  ImportedDataset out;
  for (auto& [split, dir] : entries) {
    auto name = file_name_text(dir);
    if (!name) continue;
    std::string cls(trim_unicode(*name));
    // Applied again here because the flat layout passes on all subfolders, and class folders
    // inside a split haven't been checked yet.
    if (cls.empty() || cls.front() == '.' || ascii_lower(cls) == "annotations") continue;
    // Images at any depth below the class folder get its tag.
    for (auto& img : collect_image_files({dir})) {
      ImportedImage i;
      i.path = img;
      i.split = split;
      i.tag = cls;
      out.images.push_back(std::move(i));
    }
  }
  if (out.images.empty())
    return fail(AppError::message(i18n::translate(
        "没有识别出分类数据集。请选择这样的文件夹：每个类别一个子文件夹（猫/、狗/…），或者 train/猫/、val/猫/ 这样再分一层")));
  out.format = i18n::translate("分类文件夹");
  return out;
}

Result<ImportedDataset> read_dataset_folder(const fs::path& folder, std::string_view task) {
  struct stat st;
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(AppError::message(i18n::translate("请选择数据集所在的文件夹")));
  if (task == "classify") return read_class_folders(folder);

  if (auto coco = find_coco_files(folder); !coco.empty()) return read_coco_dataset(folder, coco);

  if (auto xml = find_xml_files(folder); !xml.empty()) {
    auto voc = TRY(read_voc_dataset(folder, xml));
    if (voc) return std::move(*voc);
  }

  auto yolo = TRY(read_yolo_dataset(folder));
  bool any = false;
  // Images alone don't make a YOLO dataset; at least one must have a shape.
  for (auto& img : yolo.images) any = any || img.has_shapes();
  if (!any)
    return fail(AppError::message(i18n::translate(
        "没有识别出数据集格式。支持 YOLO（images + labels + data.yaml）、COCO（json）、VOC（Annotations/*.xml）")));
  yolo.format = yolo.keypoint_names ? "YOLO-pose" : "YOLO";
  return yolo;
}

}  // namespace tagloom::dataset_import
