/*
 * Writes a dataset in the Pascal VOC layout: pictures, one XML file per image, a list of stems per
 * split and the class names. The pictures and XML files go through place_and_label_each, which may
 * call the lambdas from several threads at once, so they only read the shared lists and write to
 * their own image's slot. The split lists and labels.txt follow once all images have succeeded.
 */
#include <map>

#include "dataset_export/layouts.hpp"
#include "dataset_export/text.hpp"
#include "support/html.hpp"

namespace tagloom::dataset_export::detail {

namespace {
void add_object(std::string& xml, const std::string& name, const std::array<double, 4>& r) {
  xml += "  <object>\n";
  xml += "    <name>" + escape_html(name) + "</name>\n";
  xml += "    <pose>Unspecified</pose>\n";
  xml += "    <truncated>0</truncated>\n";
  xml += "    <difficult>0</difficult>\n";
  xml += "    <bndbox>\n";
  xml += "      <xmin>" + fixed0(r[0]) + "</xmin>\n";
  xml += "      <ymin>" + fixed0(r[1]) + "</ymin>\n";
  xml += "      <xmax>" + fixed0(r[0] + r[2]) + "</xmax>\n";
  xml += "      <ymax>" + fixed0(r[1] + r[3]) + "</ymax>\n";
  xml += "    </bndbox>\n";
  xml += "  </object>\n";
}
}  // namespace

Status write_voc(WriteJob& job) {
  TRY(make_dirs(job.out / "JPEGImages"));
  TRY(make_dirs(job.out / "Annotations"));
  TRY(make_dirs(job.out / "ImageSets" / "Main"));
  const auto& classes = *job.classes;
  const auto& images = *job.images;
  // Label and unlabel share this path, so an undo removes exactly the file that was written.
  // write_new_file refuses an existing file, so two images with one stem would fail the export.
  auto xml_path = [&](size_t i) { return job.out / "Annotations" / (file_stem(images[i].file_name) + ".xml"); };
  auto place = [&](size_t i, PlacedFile& placed) -> Status {
    const ExportImage& im = images[i];
    auto to = job.out / "JPEGImages" / im.file_name;
    TRY(place_picture(im.source_path, to, job.copy));
    placed = {std::move(to), im.image_id};
    return {};
  };
  auto label = [&](size_t i) -> Status {
    const ExportImage& im = images[i];
    std::string xml = "<annotation>\n  <folder>JPEGImages</folder>\n";
    xml += "  <filename>" + escape_html(im.file_name) + "</filename>\n";
    xml += "  <size>\n";
    xml += "    <width>" + std::to_string(im.width) + "</width>\n";
    xml += "    <height>" + std::to_string(im.height) + "</height>\n";
    xml += "    <depth>3</depth>\n  </size>\n  <segmented>0</segmented>\n";
    for (auto& b : im.boxes) add_object(xml, classes[b.cls], {b.x, b.y, b.w, b.h});
    // This layout holds rectangles only, so a polygon is reduced to its bounding box and a
    // keypoint object to its box.
    for (auto& p : im.polygons) add_object(xml, classes[p.cls], polygon_bbox(p.points));
    for (auto& o : im.keypoint_objects) add_object(xml, classes[o.cls], o.box);
    xml += "</annotation>\n";
    return write_new_file(xml_path(i), xml);
  };
  auto unlabel = [&](size_t i) {
    std::error_code ec;
    // Undoing is best effort: an error here is dropped, so the failure that caused it is the one
    // reported.
    std::filesystem::remove(xml_path(i), ec);
  };
  TRY(place_and_label_each(job, images.size(), place, label, unlabel));
  // A split without images gets no list file, and stems keep the order of the images.
  std::map<std::string, std::vector<std::string>> lists;
  for (auto& im : images) lists[std::string(export_split_name(im.split))].push_back(file_stem(im.file_name));
  for (auto& [split, stems] : lists)
    TRY(write_new_file(job.out / "ImageSets" / "Main" / (split + ".txt"), joined_lines(stems)));
  TRY(write_new_file(job.out / "labels.txt", joined_lines(classes)));
  return {};
}

}  // namespace tagloom::dataset_export::detail
