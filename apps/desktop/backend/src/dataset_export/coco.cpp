/*
 * Writes the COCO layout: pictures under images/<split> and one instances JSON per split. For each
 * split the pictures are placed by a few threads while one more thread builds the JSON text in
 * memory; the file is written only after both have ended well. The two sides share the read-only
 * member list, and the growing strings and the id counter belong to the describing side alone.
 * Category ids are class numbers plus one, both in the category list and in the annotations.
 */
#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "dataset_export/layouts.hpp"
#include "dataset_export/text.hpp"

namespace tagloom::dataset_export::detail {

// The file is written as text in one pass: a tree of every image and shape cost more than placing
// the pictures. Members stay in ascending key order, as the sorted serialiser wrote them.
namespace {

void append_floats(std::string& out, const double* v, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    append_json_float(out, v[i]);
  }
  out += ']';
}

// Everything up to and including "iscrowd"; the caller adds its own members and the brace.
void annotation_head(std::string& out, int64_t id, int64_t image_id, uint32_t cls, double area,
                     const std::array<double, 4>& bbox) {
  out += "{\"area\":";
  append_json_float(out, area);
  out += ",\"bbox\":";
  append_floats(out, bbox.data(), bbox.size());
  out += ",\"category_id\":";
  append_json_int(out, static_cast<int64_t>(cls) + 1);
  out += ",\"id\":";
  append_json_int(out, id);
  out += ",\"image_id\":";
  append_json_int(out, image_id);
  out += ",\"iscrowd\":0";
}

// Class numbers and skeleton point indexes start at 0 in memory and at 1 in the file: class 0 gets
// id 1, and a bone {0, 1} is written as [1,2]. The shift must match the one in `annotation_head`,
// or annotations would point at the wrong category.
std::string categories_text(const WriteJob& job) {
  std::string out = "[";
  for (size_t c = 0; c < job.classes->size(); ++c) {
    if (c) out += ',';
    out += "{\"id\":";
    append_json_int(out, static_cast<int64_t>(c) + 1);
    if (job.pose) {
      out += ",\"keypoints\":[";
      for (size_t i = 0; i < job.tmpl.points.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, job.tmpl.points[i]);
      }
      out += ']';
    }
    out += ",\"name\":";
    append_json_string(out, (*job.classes)[c]);
    if (job.pose) {
      out += ",\"skeleton\":[";
      for (size_t i = 0; i < job.tmpl.skeleton.size(); ++i) {
        if (i) out += ',';
        out += '[';
        append_json_int(out, static_cast<int64_t>(job.tmpl.skeleton[i][0]) + 1);
        out += ',';
        append_json_int(out, static_cast<int64_t>(job.tmpl.skeleton[i][1]) + 1);
        out += ']';
      }
      out += ']';
    }
    out += ",\"supercategory\":\"none\"}";
  }
  out += ']';
  return out;
}

}  // namespace

Status write_coco(WriteJob& job) {
  TRY(make_dirs(job.out / "annotations"));
  size_t k = job.tmpl.points.size();
  const std::string categories = categories_text(job);
  // The second closing brace added below ends the whole document, not the info object, so this
  // text has to stay the last piece appended to `doc`.
  std::string info = ",\"info\":{\"description\":";
  append_json_string(info, "由 tloom 导出");
  info += "}}";

  // Declared outside the split loop, so annotation ids run on from one split to the next: if train
  // ends with id 120, the next split starts at 121.
  int64_t next_id = 1;
  for (auto& s : job.splits) {
    TRY(make_dirs(job.out / "images" / s));
    std::vector<const ExportImage*> members;
    for (auto& im : *job.images)
      if (export_split_name(im.split) == s) members.push_back(&im);

    std::string images, annotations;
    auto place = [&](size_t i, PlacedFile& placed) -> Status {
      const ExportImage& im = *members[i];
      auto to = job.out / "images" / s / im.file_name;
      TRY(place_picture(im.source_path, to, job.copy));
      placed = {std::move(to), im.image_id};
      return {};
    };
    // Appends image `i` and its shapes to the shared strings without a lock. It must therefore run
    // for one image at a time, in order, and `place` must not touch `images`, `annotations` or
    // `next_id`.
    auto describe = [&](size_t i) {
      const ExportImage& im = *members[i];
      if (!images.empty()) images += ',';
      images += "{\"file_name\":";
      append_json_string(images, im.file_name);
      images += ",\"height\":";
      append_json_int(images, im.height);
      images += ",\"id\":";
      append_json_int(images, im.image_id);
      images += ",\"width\":";
      append_json_int(images, im.width);
      images += '}';

      auto next = [&annotations] {
        if (!annotations.empty()) annotations += ',';
      };
      for (auto& b : im.boxes) {
        next();
        annotation_head(annotations, next_id++, im.image_id, b.cls, b.w * b.h, {b.x, b.y, b.w, b.h});
        annotations += '}';
      }
      for (auto& p : im.polygons) {
        next();
        annotation_head(annotations, next_id++, im.image_id, p.cls, polygon_area(p.points), polygon_bbox(p.points));
        // Opens the outer list; `append_floats` adds the inner brackets, giving [[x1,y1,...]] with
        // the polygon as its single ring.
        annotations += ",\"segmentation\":[";
        append_floats(annotations, p.points.data(), p.points.size());
        annotations += "]}";
      }
      for (auto& o : im.keypoint_objects) {
        next();
        annotation_head(annotations, next_id++, im.image_id, o.cls, o.box[2] * o.box[3], o.box);
        std::vector<double> pts = o.points;
        // Pads with zeros up to the template's `k` points but never cuts whole points off. With k
        // = 3, two stored points (6 numbers) grow to 9, while four points stay at 12.
        pts.resize(3 * std::max(pts.size() / 3, k), 0.0);
        int64_t visible = 0;
        // Every third number, from index 2, is a point's v value. Padded points have v = 0 and so
        // are not counted.
        for (size_t i = 2; i < pts.size(); i += 3)
          if (pts[i] > 0) ++visible;
        annotations += ",\"keypoints\":";
        append_floats(annotations, pts.data(), pts.size());
        annotations += ",\"num_keypoints\":";
        append_json_int(annotations, visible);
        annotations += '}';
      }
    };
    // The text cannot fail, so it is built beside the pictures, which are placed by a few threads.
    std::exception_ptr describe_thrown;
    // An exception that leaves a thread's function ends the process, so it is kept here and thrown
    // again on the calling thread after the join.
    auto describe_all = [&] {
      try {
        for (size_t i = 0; i < members.size(); ++i) describe(i);
      } catch (...) {
        describe_thrown = std::current_exception();
      }
    };
    std::thread describer;
    try {
      // If the system gives no thread, the text is built right here before the pictures are
      // placed; the result is the same, only slower.
      describer = std::thread(describe_all);
    } catch (const std::system_error&) {
      describe_all();
    }
    Status placed;
    try {
      placed = place_and_label_each(job, members.size(), place, [](size_t) { return Status{}; }, {});
    } catch (...) {
      // Destroying a thread that is still joinable ends the process, and the describer uses locals
      // of this loop by reference. It must be joined before the exception goes on.
      if (describer.joinable()) describer.join();
      throw;
    }
    if (describer.joinable()) describer.join();
    // Checked only after the join, because `TRY` may return and destroy those locals. When both
    // sides fail, the placing error is the one reported.
    TRY(std::move(placed));
    if (describe_thrown) std::rethrow_exception(describe_thrown);

    std::string doc;
    doc.reserve(annotations.size() + images.size() + categories.size() + info.size() + 40);
    doc += "{\"annotations\":[";
    doc += annotations;
    doc += "],\"categories\":";
    doc += categories;
    doc += ",\"images\":[";
    doc += images;
    doc += ']';
    doc += info;
    TRY(write_new_file(job.out / "annotations" / ("instances_" + s + ".json"), doc));
  }
  return {};
}

}  // namespace tagloom::dataset_export::detail
