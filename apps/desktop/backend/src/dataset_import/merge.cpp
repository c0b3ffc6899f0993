/*
 * Merges a parsed dataset into a project. Class names are cleaned and checked and the keypoint
 * template is settled before any image is added, so a refusal at those stages leaves no images
 * behind. Then the images are added, missing labels are created, and shapes are converted to pixel
 * annotations using the stored width and height of each image. Images that already have
 * annotations are left as they are.
 */
#include "dataset_import/merge.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "dataset_import/readers.hpp"
#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

namespace {

// NaN passes through, as the comparisons below are false for it.
double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Rounds to two decimals: 12.346 becomes 12.35.
double r2(double v) { return std::round(v * 100) / 100; }
bool usable_side(double v) { return std::isfinite(v) && v >= 1; }

// The class names of one image in the order labels are created.
template <class F>
void for_each_class(const ImportedImage& img, F&& f) {
  for (auto& b : img.boxes) f(b.class_name);
  for (auto& p : img.polygons) f(p.class_name);
  for (auto& k : img.keypoint_objects) f(k.class_name);
  if (img.tag) f(*img.tag);
}

json number_array(const std::vector<double>& v) {
  json a = json::array();
  for (double x : v) a.push_back(x);
  return a;
}

// A name that would be refused once the images are copied is refused now, while nothing is written.
Status check_new_class_names(state::Project& project, const ImportedDataset& d) {
  auto labels = TRY(annotations::read_labels(project));
  // Two views of the names in use: `exact` holds them as written and means nothing has to be
  // created, `taken` holds them trimmed and catches clashes. With a label "cat", an imported "cat"
  // passes but " cat" is refused.
  std::unordered_set<std::string> exact, taken;
  for (auto& l : labels) {
    exact.insert(l.name);
    taken.insert(std::string(trim_unicode(l.name)));
  }
  std::optional<AppError> bad;
  for (auto& img : d.images) {
    for_each_class(img, [&](const std::string& name) {
      // The callback can't stop for_each_class, so once an error is set the remaining names are
      // ignored and the first error is the one reported.
      if (bad || exact.count(name)) return;
      exact.insert(name);
      auto trimmed = annotations::validate_label_name(name);
      if (!trimmed) {
        bad = trimmed.error();
        return;
      }
      if (!taken.insert(*trimmed).second)
        bad = AppError::message(i18n::tr("类别「{name}」已存在", {{"name", *trimmed}}));
    });
    if (bad) return fail(*bad);
  }
  return {};
}

}  // namespace

json dataset_import_result_json(const DatasetImportResult& r) {
  json j = json::object();
  j["format"] = r.format;
  j["images"] = r.images;
  j["added"] = r.added;
  j["duplicated"] = r.duplicated;
  j["boxes"] = r.boxes;
  j["labelsAdded"] = r.labels_added;
  j["keptExisting"] = r.kept_existing;
  j["failed"] = r.failed;
  return j;
}

// Pixel input has its origin at the top left corner, other input is a centre and size as fractions
// of the image. For 0.5, 0.5, 0.2, 0.4 in a 100 by 50 image the result is {40, 15, 20, 20}. None
// when less than one pixel of either side remains inside the image.
std::optional<std::array<double, 4>> to_pixel_box(bool in_pixels, double x, double y, double w, double h,
                                                  double width, double height) {
  if (!in_pixels) {
    // The corner has to be worked out before w and h are scaled, as it uses them as fractions.
    x = (x - w / 2) * width;
    y = (y - h / 2) * height;
    w *= width;
    h *= height;
  }
  // Both edges are clamped rather than the width, so a box from -10 with width 30 is cut to 0..20.
  double x0 = clamp(x, 0, width), x1 = clamp(x + w, 0, width);
  double bw = x1 - x0;
  // Also rejects NaN, which clamp lets through.
  if (!usable_side(bw)) return std::nullopt;
  double y0 = clamp(y, 0, height), y1 = clamp(y + h, 0, height);
  double bh = y1 - y0;
  if (!usable_side(bh)) return std::nullopt;
  return std::array<double, 4>{r2(x0), r2(y0), r2(bw), r2(bh)};
}

std::optional<std::vector<double>> to_pixel_polygon(const ImportedPolygon& p, double width, double height) {
  std::vector<double> out;
  // Drops an odd trailing value so that the loop reads only whole pairs.
  size_t n = p.points.size() / 2 * 2;
  out.reserve(n);
  for (size_t i = 0; i < n; i += 2) {
    double x = p.points[i], y = p.points[i + 1];
    if (!p.in_pixels) {
      x *= width;
      y *= height;
    }
    // One NaN coordinate discards the whole polygon, while points outside the image are moved to
    // its edge.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    out.push_back(r2(clamp(x, 0, width)));
    out.push_back(r2(clamp(y, 0, height)));
  }
  if (out.size() < 6) return std::nullopt;
  return out;
}

// A usable box is required in both modes. Outside pose projects the object is reduced to that box;
// in pose projects the points are stored with it, filled up to `target` points. The label id is
// left for the caller to set.
std::optional<annotations::Annotation> convert_keypoints(const ImportedKeypoints& k, bool pose,
                                                         std::optional<uint64_t> target, double width,
                                                         double height) {
  auto box = to_pixel_box(k.box_in_pixels, k.box[0], k.box[1], k.box[2], k.box[3], width, height);
  if (!box) return std::nullopt;
  annotations::Annotation a;
  json jbox = json::array({(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
  if (!pose) {
    a.type = "bbox";
    a.data = std::move(jbox);
    return a;
  }
  std::vector<double> kpts;
  size_t n = k.points.size() / 3 * 3;
  kpts.reserve(std::max<size_t>(n, target ? *target * 3 : 0));
  for (size_t i = 0; i < n; i += 3) {
    double x = k.points[i], y = k.points[i + 1];
    if (!k.points_in_pixels) {
      x *= width;
      y *= height;
    }
    // Visibility is rounded and limited to 0, 1 or 2, so 1.6 counts as 2. A NaN fails the test
    // below and the point is stored as not placed.
    double v = clamp(std::round(k.points[i + 2]), 0, 2);
    // A point without a usable position is stored as not placed.
    if (v > 0 && !std::isnan(x) && !std::isnan(y))
      kpts.insert(kpts.end(), {r2(clamp(x, 0, width)), r2(clamp(y, 0, height)), v});
    else
      kpts.insert(kpts.end(), {0.0, 0.0, 0.0});
  }
  // Short objects are padded with unplaced points: 3 points against a target of 5 grow from 9 to
  // 15 values. Nothing is cut, since the target is the largest point count in the dataset.
  if (target && kpts.size() < *target * 3) kpts.resize(*target * 3, 0.0);
  a.type = "keypoints";
  a.data = json::object();
  a.data["box"] = std::move(jbox);
  a.data["kpts"] = number_array(kpts);
  return a;
}

Result<int64_t> count_keypoint_annotations(state::Project& project) {
  auto [lock, db] = project.lock();
  return db.query_value<int64_t>("SELECT COUNT(*) FROM annotations WHERE type = 'keypoints'");
}

// Makes the template's point count equal the largest one in the dataset and returns that count.
// Fails, changing nothing, when the counts differ and the project already has keypoint
// annotations.
Result<uint64_t> reconcile_keypoint_template(state::Project& project, const ImportedDataset& d) {
  auto tmpl = TRY(annotations::load_keypoint_template(project));
  const uint64_t n = tmpl.points.size();
  uint64_t k = 0;
  for (auto& img : d.images)
    for (auto& obj : img.keypoint_objects) k = std::max<uint64_t>(k, obj.points.size() / 3);

  // The dataset's names are used only if there is exactly one for each point; otherwise points are
  // numbered.
  const bool names_fit = d.keypoint_names && d.keypoint_names->size() == k;
  auto replace = [&](bool use_names) -> Status {
    annotations::Template t;
    t.name = d.format + " 导入";
    if (use_names) {
      // A blank name would be dropped by the template and shift every later point: number it instead.
      for (size_t i = 0; i < k; ++i) {
        const std::string& p = (*d.keypoint_names)[i];
        t.points.push_back(trim_unicode(p).empty() ? "点" + std::to_string(i + 1) : p);
      }
      // A bone from a point to itself draws nothing, and the template refuses it.
      for (auto& [a, b] : d.skeleton)
        if (a != b) t.skeleton.push_back({a, b});
    } else {
      for (uint64_t i = 1; i <= k; ++i) t.points.push_back("点" + std::to_string(i));
    }
    return annotations::replace_keypoint_template(project, std::move(t));
  };

  // With equal counts the template stays, unless all its names begin with the numbering prefix and
  // the dataset offers fitting names to replace them.
  if (k == n) {
    bool generic = std::all_of(tmpl.points.begin(), tmpl.points.end(),
                               [](const std::string& p) { return p.rfind("点", 0) == 0; });
    if (names_fit && generic) TRY(replace(true));
    return k;
  }
  // Stored keypoints were made for the old number of points, so the template may change size only
  // while there are none.
  int64_t existing = TRY(count_keypoint_annotations(project));
  if (existing > 0)
    return fail(AppError::message(
        i18n::tr("数据集每个目标 {k} 个关键点，项目模板是 {n} 个点，而且项目里已经有关键点标注，没法合并",
                 {{"k", std::to_string(k)}, {"n", std::to_string(n)}})));
  TRY(replace(names_fit));
  return k;
}

Result<DatasetImportResult> merge_dataset(state::Project& project, ImportedDataset d,
                                          const images::ImportProgress& progress) {
  if (d.images.empty()) return fail(AppError::message(i18n::translate("数据集里没有找到图片")));
  for (auto& img : d.images) {
    // Cleaning comes before the check and before labels are made, because the same text is later
    // the key into label_ids.
    for (auto& b : img.boxes) b.class_name = annotations::controls_to_spaces(b.class_name);
    for (auto& p : img.polygons) p.class_name = annotations::controls_to_spaces(p.class_name);
    for (auto& k : img.keypoint_objects) k.class_name = annotations::controls_to_spaces(k.class_name);
    if (img.tag) img.tag = annotations::controls_to_spaces(*img.tag);
  }
  TRY(check_new_class_names(project, d));

  const bool pose = project.task == "pose";
  // Stays empty unless this is a pose project and the dataset has keypoint objects; without it no
  // padding is done.
  std::optional<uint64_t> target;
  if (pose && std::any_of(d.images.begin(), d.images.end(),
                          [](const ImportedImage& i) { return !i.keypoint_objects.empty(); }))
    target = TRY(reconcile_keypoint_template(project, d));

  std::vector<fs::path> paths;
  paths.reserve(d.images.size());
  for (auto& img : d.images) paths.push_back(img.path);
  auto outcome = TRY(images::add_image_files(project, paths, true, std::nullopt, progress));

  DatasetImportResult r;
  r.format = d.format;
  r.images = d.images.size();
  r.added = outcome.result.added;
  r.duplicated = outcome.result.duplicated;
  r.failed = std::move(outcome.result.failed);

  std::unordered_map<std::string, int64_t> label_ids;
  for (auto& l : TRY(annotations::read_labels(project))) label_ids.emplace(l.name, l.id);
  for (auto& img : d.images) {
    std::optional<AppError> err;
    for_each_class(img, [&](const std::string& name) {
      if (err || label_ids.count(name)) return;
      // Colours repeat in a cycle of ten that continues from the labels already present: with 12
      // labels, the next takes entry 2.
      const char* color = kImportLabelColors[label_ids.size() % 10];
      auto made = annotations::insert_label(project, name, color);
      if (!made) {
        err = made.error();
        return;
      }
      label_ids.emplace(name, made->id);
      r.labels_added.push_back(name);
    });
    if (err) return fail(*err);
  }

  // Runs after all labels exist, so the label_ids.at call in `add` finds every class name of every
  // image.
  for (auto& img : d.images) {
    // Images that got no id while being added have nothing to attach annotations to and are
    // skipped.
    auto id_at = outcome.ids.find(img.path);
    if (id_at == outcome.ids.end()) continue;
    const int64_t id = id_at->second;
    auto current = TRY(annotations::read_image_annotations(project, id));
    if (!current.annotations.empty()) {
      ++r.kept_existing;
      // Skipping here also leaves the split of such an image untouched.
      continue;
    }
    const double W = current.width, H = current.height;
    std::vector<annotations::Annotation> list;
    auto add = [&](std::string type, json data, const std::string& cls) {
      annotations::Annotation a;
      a.type = std::move(type);
      a.data = std::move(data);
      a.label_id = label_ids.at(cls);
      list.push_back(std::move(a));
    };
    for (auto& b : img.boxes)
      if (auto px = to_pixel_box(b.in_pixels, b.x, b.y, b.w, b.h, W, H))
        add("bbox", json::array({(*px)[0], (*px)[1], (*px)[2], (*px)[3]}), b.class_name);
    for (auto& p : img.polygons)
      if (auto pts = to_pixel_polygon(p, W, H)) add("polygon", number_array(*pts), p.class_name);
    for (auto& k : img.keypoint_objects)
      if (auto a = convert_keypoints(k, pose, target, W, H)) add(std::move(a->type), std::move(a->data), k.class_name);
    if (img.tag) add("tag", json::array(), *img.tag);

    if (!list.empty()) {
      TRY(annotations::replace_annotations(project, id, list));
      // Counts annotations of every type, polygons, keypoints and tags included, not just boxes.
      r.boxes += list.size();
    }
    // Reached even when no shape was usable, so an unlabelled image still gets its split. The
    // condition in the query protects a split that was already chosen.
    if (img.split) {
      auto [lock, db] = project.lock();
      TRY(db.execute("UPDATE images SET split = ?2 WHERE id = ?1 AND split = 'unset'", id, *img.split));
    }
  }
  return r;
}

Result<DatasetImportResult> import_dataset_folder(state::Project& project, const std::filesystem::path& dir,
                                                  const images::ImportProgress& progress) {
  auto dataset = TRY(read_dataset_folder(dir, project.task));
  return merge_dataset(project, std::move(dataset), progress);
}

}  // namespace tagloom::dataset_import
