#include <algorithm>

#include "dataset_export/layouts.hpp"
#include "dataset_export/text.hpp"

namespace tagloom::dataset_export::detail {

namespace {
sorted_json annotation_base(int64_t id, int64_t image_id, uint32_t cls, double area, const std::array<double, 4>& bbox) {
  sorted_json a = sorted_json::object();
  a["area"] = area;
  a["bbox"] = sorted_json::array({bbox[0], bbox[1], bbox[2], bbox[3]});
  a["category_id"] = static_cast<uint64_t>(cls) + 1;
  a["id"] = id;
  a["image_id"] = image_id;
  a["iscrowd"] = 0;
  return a;
}
}  // namespace

Status write_coco(WriteJob& job) {
  TRY(make_dirs(job.out / "annotations"));
  size_t k = job.tmpl.points.size();

  sorted_json categories = sorted_json::array();
  for (size_t c = 0; c < job.classes->size(); ++c) {
    sorted_json cat = sorted_json::object();
    cat["id"] = c + 1;
    cat["name"] = (*job.classes)[c];
    cat["supercategory"] = "none";
    if (job.pose) {
      cat["keypoints"] = job.tmpl.points;
      sorted_json skeleton = sorted_json::array();
      for (auto& pair : job.tmpl.skeleton)
        skeleton.push_back(sorted_json::array({static_cast<uint64_t>(pair[0]) + 1, static_cast<uint64_t>(pair[1]) + 1}));
      cat["skeleton"] = std::move(skeleton);
    }
    categories.push_back(std::move(cat));
  }

  int64_t next_id = 1;
  for (auto& s : job.splits) {
    TRY(make_dirs(job.out / "images" / s));
    sorted_json images = sorted_json::array();
    sorted_json annotations = sorted_json::array();
    for (auto& im : *job.images) {
      if (export_split_name(im.split) != s) continue;
      TRY(place_image_file(im.source_path, job.out / "images" / s / im.file_name, im.image_id, job.copy,
                           job.result->placed_files));
      sorted_json io = sorted_json::object();
      io["file_name"] = im.file_name;
      io["height"] = im.height;
      io["id"] = im.image_id;
      io["width"] = im.width;
      images.push_back(std::move(io));

      for (auto& b : im.boxes)
        annotations.push_back(annotation_base(next_id++, im.image_id, b.cls, b.w * b.h, {b.x, b.y, b.w, b.h}));
      for (auto& p : im.polygons) {
        auto a = annotation_base(next_id++, im.image_id, p.cls, polygon_area(p.points), polygon_bbox(p.points));
        a["segmentation"] = sorted_json::array({p.points});
        annotations.push_back(std::move(a));
      }
      for (auto& o : im.keypoint_objects) {
        auto a = annotation_base(next_id++, im.image_id, o.cls, o.box[2] * o.box[3], o.box);
        std::vector<double> pts = o.points;
        pts.resize(3 * std::max(pts.size() / 3, k), 0.0);
        uint64_t visible = 0;
        for (size_t i = 2; i < pts.size(); i += 3)
          if (pts[i] > 0) ++visible;
        a["keypoints"] = pts;
        a["num_keypoints"] = visible;
        annotations.push_back(std::move(a));
      }
      job.report();
    }
    sorted_json doc = sorted_json::object();
    doc["annotations"] = std::move(annotations);
    doc["categories"] = categories;
    doc["images"] = std::move(images);
    doc["info"] = sorted_json{{"description", "由 tloom 导出"}};
    TRY(write_new_file(job.out / "annotations" / ("instances_" + s + ".json"), json_value_to_vec(doc)));
  }
  return {};
}

}  // namespace tagloom::dataset_export::detail
