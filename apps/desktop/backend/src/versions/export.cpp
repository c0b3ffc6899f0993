/*
 * Turns the rows of a stored version into a dataset on disk, and finds the regions to mask in that
 * version's images. export_version_dataset builds the class list first, then the images, then
 * attaches each annotation to its image by id and class index, so each stage needs the one before
 * it finished. The collected data is passed to write_dataset after the project lock is released.
 * version_mask_regions works separately, picking annotations by label id or class name.
 */
#include "versions/export.hpp"

#include <cstdint>
#include <unordered_set>

#include "dataset_export/names.hpp"
#include "dataset_export/selection.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "versions/versions.hpp"

namespace tagloom::versions {

namespace fs = std::filesystem;
using dataset_export::ExportImage;
using dataset_export::Format;

namespace {

// The type and range are tested before narrowing, because a negative or too large value would
// otherwise wrap into a plausible size. Zero is accepted.
Result<uint32_t> pixel_size(const support::Stmt& st, int c) {
  if (sqlite3_column_type(st.raw(), c) != SQLITE_INTEGER)
    return fail(AppError::database("column " + std::to_string(c) + " is not an integer"));
  int64_t v = st.col<int64_t>(c);
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
    return fail(AppError::database("column " + std::to_string(c) + " is out of range"));
  return static_cast<uint32_t>(v);
}

}  // namespace

Result<dataset_export::ExportResult> export_version_dataset(state::Project& project, int64_t version_id,
                                                            const dataset_export::ExportOptions& options,
                                                            const dataset_export::Progress& progress) {
  // Classification projects and the Cls format go only with each other; either one alone is
  // refused.
  bool classify = project.task == "classify";
  if (classify && options.format != Format::Cls)
    return fail(AppError::message(i18n::translate("图像分类项目请导出为「分类文件夹」格式")));
  if (!classify && options.format == Format::Cls)
    return fail(AppError::message(i18n::translate("「分类文件夹」格式只适合图像分类项目")));

  // Declared outside the locked block so that they outlive it and can be moved into write_dataset.
  std::vector<std::string> classes;
  std::vector<ExportImage> images;
  {
    auto locked = project.lock();
    auto& db = locked.db;
    auto stored = TRY(db.query_optional<std::string>(
        "SELECT classes_json FROM dataset_versions WHERE id = ?1", version_id));
    if (!stored) return fail(no_version());
    // A list that cannot be parsed comes back empty; the names found in the annotations below then
    // make up all the classes.
    classes = parse_class_list(*stored);
    {
      // Names used by annotations but absent from the stored list go after it, so the stored
      // classes keep their indexes. insert reports true only for a new name: with [car, dog]
      // stored and emu in use, emu gets index 2.
      std::unordered_set<std::string> known(classes.begin(), classes.end());
      auto st =
          TRY(db.prepare("SELECT DISTINCT label_name FROM version_annotations WHERE version_id = ?1 AND "
                         "label_name IS NOT NULL"));
      TRY(st.bind(1, version_id));
      while (TRY(st.step())) {
        std::string name = st.col<std::string>(0);
        if (known.insert(name).second) classes.push_back(std::move(name));
      }
    }
    // A name listed twice maps to its later position.
    std::unordered_map<std::string, uint32_t> class_of;
    for (size_t i = 0; i < classes.size(); ++i) class_of[classes[i]] = static_cast<uint32_t>(i);

    {
      auto st = TRY(db.prepare(options.only_reviewed
                                   ? "SELECT image_id, path, width, height, split FROM version_images\n"
                                     "WHERE version_id = ?1 AND status = 'reviewed' ORDER BY image_id"
                                   : "SELECT image_id, path, width, height, split FROM version_images\n"
                                     "WHERE version_id = ?1 ORDER BY image_id"));
      TRY(st.bind(1, version_id));
      while (TRY(st.step())) {
        ExportImage im;
        im.image_id = st.col<int64_t>(0);
        fs::path path(st.col<std::string>(1));
        im.source_path = path.is_absolute() ? path : project.folder / path;
        // Gone or unreadable files are left out; so is anything that is not a file (a stored
        // path ending in "", "." or ".." names a folder), which the writer could only fail on.
        std::error_code ec;
        // Skipping comes before the sizes are read, so a bad width or height fails the export only
        // when the image's file is still there.
        if (!fs::is_regular_file(fs::status(im.source_path, ec)) || ec) continue;
        im.width = TRY(pixel_size(st, 2));
        im.height = TRY(pixel_size(st, 3));
        im.split = st.col<std::string>(4);
        im.file_name = dataset_export::export_file_name(im.source_path, im.image_id);
        images.push_back(std::move(im));
      }
    }
    // Reached with no images when each row was filtered out or skipped; the export stops before
    // anything is written.
    if (images.empty())
      return fail(AppError::message(i18n::translate("这个版本里的图片都找不到了（可能已经从项目里删除）")));
    // Maps image ids to positions in `images`, so the vector must not be reordered or shortened
    // while shapes are being added.
    auto at = dataset_export::index_by_image_id(images);
    {
      auto st = TRY(db.prepare(
          "SELECT image_id, label_name, type, data_json FROM version_annotations WHERE version_id = ?1"));
      TRY(st.bind(1, version_id));
      while (TRY(st.step())) {
        auto pos = at.find(st.col<int64_t>(0));
        // Annotations of images left out above are dropped, and so are those without a label,
        // which have no class index to be written with.
        if (pos == at.end() || st.is_null(1)) continue;
        auto cls = class_of.find(st.col<std::string>(1));
        if (cls == class_of.end()) continue;
        dataset_export::add_export_shape(images[pos->second], cls->second, st.col<std::string>(2),
                                         st.col<std::string>(3));
      }
    }
    // Done once the list is complete, since a clash can only be seen among all the names.
    dataset_export::make_export_names_unique(images);
  }
  return dataset_export::write_dataset(project, options, std::move(classes), std::move(images), progress);
}

// `out` is emptied first, so regions from an earlier call never remain, even when no labels are
// chosen. An error midway can leave it partly filled. A version id without annotations gives an
// empty result, not an error.
Status version_mask_regions(state::Project& project, int64_t version_id, const evaltools::Anonymize& options,
                            evaltools::ImageRegions& out) {
  out.clear();
  if (options.labels.empty()) return {};
  auto locked = project.lock();
  auto& db = locked.db;
  // Two ways to match are prepared: the chosen ids themselves, and the names those labels carry
  // now. A chosen id whose label has been deleted adds no name and can match by id only.
  std::unordered_set<int64_t> chosen_ids(options.labels.begin(), options.labels.end());
  std::unordered_set<std::string> chosen_names;
  {
    auto st = TRY(db.prepare("SELECT id, name FROM labels"));
    while (TRY(st.step()))
      if (chosen_ids.contains(st.col<int64_t>(0))) chosen_names.insert(st.col<std::string>(1));
  }
  // A version made by a copy of the program without the label id column, or a database where it
  // could not be added, is matched by name alone.
  bool with_ids = TRY(db.query_value<int64_t>(
                      "SELECT COUNT(*) FROM pragma_table_info('version_annotations') WHERE name = 'label_id'")) > 0;
  // Selecting NULL in place of the missing column keeps five columns in both queries, so the loop
  // can read column 4 either way and by_id is simply false.
  auto st = TRY(db.prepare(with_ids ? "SELECT image_id, label_name, type, data_json, label_id FROM version_annotations\n"
                                      "WHERE version_id = ?1 ORDER BY rowid"
                                    : "SELECT image_id, label_name, type, data_json, NULL FROM version_annotations\n"
                                      "WHERE version_id = ?1 ORDER BY rowid"));
  TRY(st.bind(1, version_id));
  while (TRY(st.step())) {
    // The label the box had then, or the one carrying its name now: a class renamed since the
    // snapshot is found by the first, one deleted and made again by the second.
    bool by_id = sqlite3_column_type(st.raw(), 4) == SQLITE_INTEGER && chosen_ids.contains(st.col<int64_t>(4));
    // With label 3 chosen and now named "auto", a box stored as "car" with id 3 matches by id, and
    // a box stored as "auto" with id 9 matches by name.
    bool by_name = !st.is_null(1) && chosen_names.contains(st.col<std::string>(1));
    if (!by_id && !by_name) continue;
    // An annotation that yields no region is passed over. The rowid order of the query is kept
    // within each image's list.
    if (auto r = evaltools::annotation_region(st.col<std::string>(2), st.col<std::string>(3)))
      out[st.col<int64_t>(0)].push_back(*r);
  }
  return {};
}

}  // namespace tagloom::versions
