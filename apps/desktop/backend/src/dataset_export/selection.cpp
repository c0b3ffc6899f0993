/*
 * Collects what an export needs from the project database and hands it to the writer. Labels are
 * read first and numbered by position, then the images, then the annotations, which are attached
 * through two lookups: label id to class number and image id to list position. File names are made
 * unique last. All reads happen under one project lock, which is released before any file is
 * written.
 */
#include "dataset_export/selection.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "dataset_export/names.hpp"
#include "dataset_export/splits.hpp"
#include "dataset_export/template.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_export {

namespace fs = std::filesystem;

namespace {

// Every element a finite number; anything else (a string, an object, bad JSON) gives nothing.
std::optional<std::vector<double>> number_array(std::string_view data) {
  // Strict parsing returns nothing on bad JSON, so one damaged annotation is left out rather than
  // failing the export.
  auto v = parse_json_strict(data);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v->size());
  for (auto& e : *v) {
    if (!e.is_number()) return std::nullopt;
    double d = e.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    out.push_back(d);
  }
  return out;
}

// The same rule as `number_array` for a value that is already parsed. On false, `out` may hold the
// numbers read so far and must not be used.
bool finite_numbers(const json& a, std::vector<double>& out) {
  if (!a.is_array()) return false;
  out.clear();
  for (auto& e : a) {
    if (!e.is_number()) return false;
    double d = e.get<double>();
    if (!std::isfinite(d)) return false;
    out.push_back(d);
  }
  return true;
}

// SQLite converts a column to whatever type is asked for, so the stored type is checked first;
// otherwise a number or NULL would pass as text.
Result<std::string> text_col(support::Stmt& st, int c) {
  if (sqlite3_column_type(st.raw(), c) != SQLITE_TEXT)
    return fail(AppError::database("column " + std::to_string(c) + " is not text"));
  return st.col<std::string>(c);
}

Result<uint32_t> size_col(support::Stmt& st, int c) {
  if (sqlite3_column_type(st.raw(), c) != SQLITE_INTEGER)
    return fail(AppError::database("column " + std::to_string(c) + " is not an integer"));
  int64_t v = st.col<int64_t>(c);
  // The range check comes before the cast, which would wrap: 4294967296 would turn into 0.
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return fail(AppError::database("column " + std::to_string(c) + " is out of range"));
  return static_cast<uint32_t>(v);
}

}  // namespace

// Adds one annotation row to its image. A shape that breaks the rules below is skipped without an
// error, and so is an unknown type.
void add_export_shape(ExportImage& image, uint32_t cls, std::string_view type, std::string_view data) {
  if (type == "tag") {
    // The first tag wins. Rows arrive in id order, so that is the tag with the lowest id.
    if (!image.tag_class) image.tag_class = cls;
    return;
  }
  if (type == "bbox") {
    auto v = number_array(data);
    if (v && v->size() == 4 && (*v)[2] > 0 && (*v)[3] > 0)
      image.boxes.push_back({cls, (*v)[0], (*v)[1], (*v)[2], (*v)[3]});
    return;
  }
  if (type == "polygon") {
    auto v = number_array(data);
    // Six numbers are three points, the fewest that enclose an area; an odd count would leave an x
    // without its y.
    if (v && v->size() >= 6 && v->size() % 2 == 0) image.polygons.push_back({cls, std::move(*v)});
    return;
  }
  if (type == "keypoints") {
    auto v = parse_json_strict(data);
    if (!v || !v->is_object()) return;
    auto box = v->find("box");
    auto kpts = v->find("kpts");
    if (box == v->end() || kpts == v->end()) return;
    std::vector<double> b, k;
    // The points must come in full x, y, v triples. An empty list passes, since 0 % 3 is 0, and
    // gives an object with a box and no points.
    if (!finite_numbers(*box, b) || b.size() != 4 || !finite_numbers(*kpts, k) || k.size() % 3 != 0) return;
    if (b[2] > 0 && b[3] > 0) image.keypoint_objects.push_back({cls, {b[0], b[1], b[2], b[3]}, std::move(k)});
  }
}

// Uses the last path component only. A path without one gets a name from the image id, such as
// "42.jpg".
std::string export_file_name(const fs::path& source, int64_t image_id) {
  fs::path name = source.filename();
  std::string s = name.string();
  if (s.empty() || s == "." || s == "..") return std::to_string(image_id) + ".jpg";
  return sanitize_utf8(s);
}

Result<ExportResult> export_project_dataset(state::Project& project, const ExportOptions& options,
                                            const Progress& progress) {
  // The format is checked against the task before anything else, so a refused export has not yet
  // touched the split assignment.
  bool classify = project.task == "classify";
  if (classify && options.format != Format::Cls)
    return fail(AppError::message(i18n::translate("图像分类项目请导出为「分类文件夹」格式")));
  if (!classify && options.format == Format::Cls)
    return fail(AppError::message(i18n::translate("「分类文件夹」格式只适合图像分类项目")));

  // Has to come before the image query below, which reads the `split` column.
  TRY(assign_split_rows(project, options.ratios, false));

  std::vector<std::string> classes;
  std::vector<ExportImage> images;
  {
    // Held across all three queries so that labels, images and annotations match each other. The
    // block ends before `write_dataset`, so the slow file work does not keep the project locked.
    auto locked = project.lock();
    auto& db = locked.db;
    std::unordered_map<int64_t, uint32_t> class_of;
    {
      auto st = TRY(db.prepare("SELECT id, name FROM labels ORDER BY sort, id"));
      while (TRY(st.step())) {
        int64_t id = st.col<int64_t>(0);
        // The class number is the label's position in this sorted list, not its database id:
        // labels with ids 5 and 9 become classes 0 and 1. Both containers must grow together.
        class_of.emplace(id, static_cast<uint32_t>(classes.size()));
        classes.push_back(TRY(text_col(st, 1)));
      }
    }
    if (classes.empty()) return fail(AppError::message(i18n::translate("还没有类别，先在标注页添加类别并标注")));
    {
      auto st = TRY(db.prepare(options.only_reviewed
                                   ? "SELECT id, path, width, height, split FROM images WHERE status = 'reviewed' ORDER BY id"
                                   : "SELECT id, path, width, height, split FROM images WHERE status IN ('labeled', "
                                     "'reviewed') ORDER BY id"));
      while (TRY(st.step())) {
        ExportImage im;
        im.image_id = st.col<int64_t>(0);
        fs::path stored(TRY(text_col(st, 1)));
        // Relative paths are taken from the project folder.
        im.source_path = stored.is_absolute() ? stored : project.folder / stored;
        im.width = TRY(size_col(st, 2));
        im.height = TRY(size_col(st, 3));
        im.split = TRY(text_col(st, 4));
        im.file_name = export_file_name(im.source_path, im.image_id);
        images.push_back(std::move(im));
      }
    }
    if (images.empty())
      return fail(AppError::message(i18n::translate(options.only_reviewed ? "没有已审核的图片" : "没有已标注的图片")));
    // Stores positions in `images`, so the list must not be reordered or shortened until the
    // annotations are attached.
    auto at = index_by_image_id(images);
    {
      auto st = TRY(db.prepare(
          "SELECT image_id, label_id, type, data_json FROM annotations\n"
          "WHERE type IN ('bbox', 'polygon', 'tag', 'keypoints') ORDER BY id"));
      while (TRY(st.step())) {
        auto pos = at.find(st.col<int64_t>(0));
        // The query covers annotations of the whole project; those of images the status filter
        // left out are passed over here.
        if (pos == at.end()) continue;
        int label_type = sqlite3_column_type(st.raw(), 1);
        // An annotation without a label has no class to export under, so it is skipped, while a
        // label id of another type counts as a database error.
        if (label_type == SQLITE_NULL) continue;
        if (label_type != SQLITE_INTEGER) return fail(AppError::database("label_id is not an integer"));
        auto cls = class_of.find(st.col<int64_t>(1));
        if (cls == class_of.end()) continue;
        add_export_shape(images[pos->second], cls->second, st.col<std::string>(2), st.col<std::string>(3));
      }
    }
    // The images were read in id order, so on a name clash the one with the lower id keeps its
    // name.
    make_export_names_unique(images);
  }
  return write_dataset(project, options, std::move(classes), std::move(images), progress);
}

Result<ExportResult> write_dataset(state::Project& project, const ExportOptions& options,
                                   std::vector<std::string> classes, std::vector<ExportImage> images,
                                   const Progress& progress) {
  WriterSource source;
  source.task = project.task;
  // Holds the project by reference and loads the template only when the writer calls it, so
  // `source` must not outlive `project`.
  source.load_template = [&project] { return load_point_template(project); };
  return write_dataset(source, options, std::move(classes), std::move(images), progress);
}

}  // namespace tagloom::dataset_export
