/*
 * Reads COCO JSON files into one ImportedDataset. Each file is parsed whole, then its categories,
 * images and annotations are resolved in that order, because annotations refer to the other two by
 * ids that hold only within that file. The images found on disk are shared between files, so
 * shapes from a later file join the entry an earlier one made. An unreadable file, invalid UTF-8
 * or broken JSON fails the whole import, while a document lacking one of the three arrays, or a
 * malformed entry, is passed over.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "dataset_import/readers.hpp"
#include "dataset_import/scan.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

namespace {

using J = sorted_json;

// The pointer points into obj, so it is valid only while the parsed document lives. Null means the
// key is absent, which integer_of, text_of and numbers_of accept and turn into their own empty
// result.
const J* member(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Whole numbers written without fraction or exponent, within the signed 64-bit range.
std::optional<int64_t> integer_of(const J* v) {
  if (!v) return std::nullopt;
  // Tested first because is_number_integer is true for unsigned values too, and one above the
  // int64 maximum would come out negative there.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

const std::string* text_of(const J* v) { return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

// Elements that are not numbers are left out, so the result can be shorter than the array; callers
// check the length before using positions.
std::vector<double> numbers_of(const J* v) {
  std::vector<double> out;
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (auto& e : *v)
    if (e.is_number()) out.push_back(e.get<double>());
  return out;
}

std::optional<std::string> split_of_file(const fs::path& file) {
  auto name = file_name_text(file);
  if (!name) return std::nullopt;
  std::string stem = *name;
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  stem = unicode_lower(stem);
  // The word may stand anywhere in the name, and the first hit in this order wins:
  // "instances_val2017.json" gives val, "train_val.json" gives train.
  for (const char* w : {"train", "val", "test"})
    if (stem.find(w) != std::string::npos) return std::string(w);
  return std::nullopt;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// None lets the caller go on to the polygon and the box, Dropped ends the annotation without
// storing anything, and Object means k is filled in.
enum class Keypoints { None, Dropped, Object };

// An annotation with whole x, y, v triples is a keypoint object, or nothing at all when it has
// neither a placed point nor a box.
Keypoints keypoints_of(const J& ann, const std::string& cls, ImportedKeypoints& k) {
  auto pts = numbers_of(member(ann, "keypoints"));
  if (pts.empty() || pts.size() % 3 != 0) return Keypoints::None;
  k.class_name = cls;
  auto bbox = numbers_of(member(ann, "bbox"));
  if (bbox.size() == 4) {
    k.box = {bbox[0], bbox[1], bbox[2], bbox[3]};
  } else {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (size_t i = 0; i < pts.size(); i += 3) {
      // Points with visibility 0 are not placed, so their coordinates must not stretch the box.
      if (!(pts[i + 2] > 0)) continue;
      double x = pts[i], y = pts[i + 1];
      if (!any) {
        x0 = x1 = x;
        y0 = y1 = y;
        any = true;
      } else {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
    }
    if (!any) return Keypoints::Dropped;
    // Sides are at least 1 because to_pixel_box in the merge step discards anything thinner: a
    // single placed point at (40, 30) gives {40, 30, 1, 1}.
    k.box = {x0, y0, std::max(x1 - x0, 1.0), std::max(y1 - y0, 1.0)};
  }
  k.points = std::move(pts);
  return Keypoints::Object;
}

}  // namespace

Result<ImportedDataset> read_coco_dataset(const fs::path& folder, const std::vector<fs::path>& files) {
  NameIndex index = index_images_by_name(collect_image_files({folder}));
  ImportedDataset out;
  out.format = "COCO";
  // Several files may describe one image (instances and keypoints of one split): one entry gathers them.
  std::unordered_map<std::string, size_t> by_path;

  for (auto& file : files) {
    auto text = read_file(file);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail(AppError::io("stream did not contain valid UTF-8"));
    J doc;
    try {
      doc = J::parse(*text);
    } catch (const J::exception& e) {
      return fail(AppError::json(e.what()));
    }
    if (!doc.is_object()) continue;
    const J* cats = member(doc, "categories");
    const J* imgs = member(doc, "images");
    const J* anns = member(doc, "annotations");
    if (!cats || !cats->is_array() || !imgs || !imgs->is_array() || !anns || !anns->is_array()) continue;

    auto file_split = split_of_file(file);

    // Rebuilt for each file, since two files may use one id for different classes. If an id
    // repeats within a file, the last name wins.
    std::unordered_map<int64_t, std::string> category;
    for (auto& c : *cats) {
      if (!c.is_object()) continue;
      auto id = integer_of(member(c, "id"));
      auto name = text_of(member(c, "name"));
      if (id && name) category[*id] = *name;
    }

    // The first category with point names, over all files, sets the names and skeleton for the
    // whole dataset.
    if (!out.keypoint_names) {
      for (auto& c : *cats) {
        if (!c.is_object()) continue;
        auto names = next_json_string(member(c, "keypoints"));
        if (names.empty()) continue;
        // Must run before the names are moved away on the next line, as it needs their count.
        out.skeleton = next_skeleton_pair(member(c, "skeleton"), names.size());
        out.keypoint_names = std::move(names);
        break;
      }
    }

    fs::path ann_dir = file.parent_path();
    if (ann_dir.empty()) ann_dir = folder;
    std::unordered_map<int64_t, size_t> image_at;
    for (auto& im : *imgs) {
      if (!im.is_object()) continue;
      auto id = integer_of(member(im, "id"));
      auto name = text_of(member(im, "file_name"));
      if (!id || !name) continue;
      std::string rel = *name;
      // Backslash is an ordinary character in POSIX paths, so "images\a.jpg" would otherwise be
      // looked up as a single file name.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      fs::path found;
      if (is_file(folder / rel)) {
        found = folder / rel;
      } else if (is_file(ann_dir / rel)) {
        found = ann_dir / rel;
      } else {
        // Last resort when neither folder holds the relative path: only the file name counts,
        // lower-cased, so "old/set/A.JPG" is looked up as "a.jpg".
        auto last = file_name_text(fs::path(rel));
        auto it = index.find(last ? unicode_lower(*last) : std::string());
        if (it == index.end()) continue;
        found = it->second;
      }
      std::string key = found.lexically_normal().native();
      // The stored value is the index the new entry is about to get, so the push_back below must
      // follow whenever the key was inserted. An index stays valid while the vector grows; a
      // pointer would not.
      auto [pos, inserted] = by_path.try_emplace(key, out.images.size());
      if (inserted) {
        ImportedImage img;
        img.path = found;
        // A split word in the JSON name takes precedence over the image's path, and the first file
        // that mentions an image settles its split.
        img.split = file_split ? file_split : split_from_path(found);
        out.images.push_back(std::move(img));
      }
      image_at[*id] = pos->second;
    }

    for (auto& a : *anns) {
      if (!a.is_object()) continue;
      auto image_id = integer_of(member(a, "image_id"));
      auto cat_id = integer_of(member(a, "category_id"));
      if (!image_id || !cat_id) continue;
      auto at = image_at.find(*image_id);
      if (at == image_at.end()) continue;
      ImportedImage& img = out.images[at->second];
      auto c = category.find(*cat_id);
      // An unknown category keeps its annotation under a made-up name, such as "class_7" for id 7.
      std::string cls = c != category.end() ? c->second : "class_" + std::to_string(*cat_id);

      ImportedKeypoints k;
      // Each annotation yields at most one shape: keypoints first, then a polygon, then the box.
      auto kind = keypoints_of(a, cls, k);
      if (kind == Keypoints::Object) img.keypoint_objects.push_back(std::move(k));
      if (kind != Keypoints::None) continue;
      // Only the first ring is read. A segmentation stored as an object, as run-length masks are,
      // falls through to the box.
      if (const J* seg = member(a, "segmentation"); seg && seg->is_array() && !seg->empty() && (*seg)[0].is_array()) {
        auto pts = numbers_of(&(*seg)[0]);
        // A polygon needs three or more complete x, y pairs; otherwise the box is tried instead.
        if (pts.size() >= 6 && pts.size() % 2 == 0) {
          img.polygons.push_back({cls, true, std::move(pts)});
          continue;
        }
      }
      auto bbox = numbers_of(member(a, "bbox"));
      if (bbox.size() == 4) img.boxes.push_back({cls, true, bbox[0], bbox[1], bbox[2], bbox[3]});
    }
  }
  return out;
}

}  // namespace tagloom::dataset_import
