/*
 * Orders a folder's images as video frames and converts their annotations to and from the box
 * record that is moved between frames. A box is read from an annotation, changed by the caller,
 * clamped to the target image and written back with a source. That source matters later: "manual"
 * marks a keyframe, and any other value makes the box replaceable. Only the frame listing touches
 * the database; the rest works on values passed in.
 */
#include "video/frames.hpp"

#include <algorithm>
#include <cmath>

#include "i18n/translate.hpp"

namespace tagloom::video {

using annotations::Annotation;

std::string_view folder_of_path(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

// Images sharing one path are ordered by id, so the position found for an image does not depend on
// the order in which rows are read.
Result<FrameSequence> list_folder_frames(state::Project& project, int64_t image_id) {
  FrameSequence seq;
  {
    auto locked = project.lock();
    auto own = TRY(locked.db.query_optional<std::string>("SELECT path FROM images WHERE id = ?1", image_id));
    if (!own)
      return fail(AppError::message(i18n::tr("图片不存在：{image_id}", {{"image_id", std::to_string(image_id)}})));
    const std::string folder(folder_of_path(*own));
    auto st = TRY(locked.db.prepare("SELECT id, path FROM images"));
    while (TRY(st.step())) {
      sqlite3_stmt* raw = st.raw();
      // A row whose id or path has another storage type is skipped, not treated as a failure. If
      // that row is the requested image, the search after the sort reports it as not found.
      if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_TEXT) continue;
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
      std::string_view path(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(raw, 1)));
      // The folder is a prefix of the path, so a cheap length test rules most rows out first.
      if (path.size() < folder.size() || folder_of_path(path) != folder) continue;
      seq.frames.emplace_back(st.col<int64_t>(0), std::string(path));
    }
  }
  // std::string compares as unsigned bytes.
  std::sort(seq.frames.begin(), seq.frames.end(), [](const auto& a, const auto& b) {
    int c = a.second.compare(b.second);
    return c != 0 ? c < 0 : a.first < b.first;
  });
  auto it = std::find_if(seq.frames.begin(), seq.frames.end(), [&](const auto& f) { return f.first == image_id; });
  if (it == seq.frames.end()) return fail(AppError::message(i18n::translate("图片不存在")));
  seq.position = static_cast<size_t>(it - seq.frames.begin());
  return seq;
}

std::optional<TrackBox> track_box_from_annotation(const Annotation& a) {
  TrackBox t;
  t.label_id = a.label_id;
  t.type = a.type;
  if (a.type == "bbox") {
    // Checked before conversion, because get on a JSON value that is not a number would throw.
    if (!a.data.is_array() || a.data.size() != 4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
      if (!a.data[i].is_number()) return std::nullopt;
      t.box[i] = a.data[i].get<double>();
    }
    return t;
  }
  if (a.type == "keypoints") {
    auto k = annotations::decode_keypoints_data(a.data);
    if (!k) return std::nullopt;
    std::copy(std::begin(k->box), std::end(k->box), t.box.begin());
    t.keypoints = std::move(k->kpts);
    return t;
  }
  return std::nullopt;
}

Annotation track_box_to_annotation(const TrackBox& box, std::string_view source) {
  Annotation a;
  a.label_id = box.label_id;
  a.type = box.type;
  a.score = std::nullopt;
  a.source = std::string(source);
  json xywh = json::array({box.box[0], box.box[1], box.box[2], box.box[3]});
  // A box of another type than "bbox" is written in the keypoints form, so type must be one of
  // those two.
  if (box.type == "bbox") {
    a.data = std::move(xywh);
  } else {
    a.data = json::object();
    a.data["box"] = std::move(xywh);
    a.data["kpts"] = json(box.keypoints);
  }
  return a;
}

namespace {
// std::round takes halves away from zero.
double tenth(double v) { return std::round(v * 10) / 10; }
}  // namespace

// In a 100 x 80 image, the box -10, 70, 30, 20 has its corners cut to 0, 70 and 20, 80 and comes
// back as 0, 70, 20, 10.
std::optional<TrackBox> clamp_annotation_to_image(TrackBox box, uint32_t width, uint32_t height) {
  const double W = width, H = height;
  auto [x, y, w, h] = box.box;
  // The order of arguments matters: std::max(0.0, NaN) gives 0, so a box with a NaN value ends
  // with no extent and is refused below.
  double x0 = std::min(W, std::max(0.0, x));
  double y0 = std::min(H, std::max(0.0, y));
  double cw = std::min(W, std::max(0.0, x + w)) - x0;
  // Tested before rounding, so a width of 0.96 is refused although it would round to 1.0.
  if (!(cw >= 1.0)) return std::nullopt;
  double ch = std::min(H, std::max(0.0, y + h)) - y0;
  if (!(ch >= 1.0)) return std::nullopt;
  box.box = {tenth(x0), tenth(y0), tenth(cw), tenth(ch)};
  auto& k = box.keypoints;
  // Steps over whole triples; one or two numbers left at the end are not touched.
  for (size_t i = 0; i + 2 < k.size(); i += 3) {
    double px = k[i], py = k[i + 1], v = k[i + 2];
    // A point exactly on the edge counts as inside. Points with v = 0 keep their place and are
    // only rounded.
    if (v > 0 && (px < 0 || px > W || py < 0 || py > H)) {
      k[i] = k[i + 1] = k[i + 2] = 0;
    } else {
      k[i] = tenth(px);
      k[i + 1] = tenth(py);
    }
  }
  return box;
}

namespace {
bool is_box(const Annotation& a) { return a.type == "bbox" || a.type == "keypoints"; }
}  // namespace

// Uses the same test as is_keyframe, so a box or keypoints entry is left afterwards exactly when
// the frame is a keyframe.
void drop_generated_boxes(std::vector<Annotation>& list) {
  std::erase_if(list, [](const Annotation& a) { return is_box(a) && a.source != "manual"; });
}

bool is_keyframe(const std::vector<Annotation>& list) {
  return std::any_of(list.begin(), list.end(), [](const Annotation& a) { return is_box(a) && a.source == "manual"; });
}

}  // namespace tagloom::video
