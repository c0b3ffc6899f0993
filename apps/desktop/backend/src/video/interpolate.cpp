/*
 * Moves boxes in a straight line from the nearest earlier keyframe to a given frame and stores the
 * positions in between. interpolate_keyframes searches backwards for that keyframe, turns both
 * ends into TrackBox lists and has pair_keyframe_boxes match them once. Each frame in the gap then
 * gets every pair through interpolate_box and a clamp to its own size. Pairs are plain indices
 * into the two lists, so neither list may be reordered or filtered after the matching.
 */
#include "video/interpolate.hpp"

#include <algorithm>
#include <cmath>

#include "annotations/store.hpp"
#include "i18n/translate.hpp"

namespace tagloom::video {

using annotations::Annotation;

json interpolate_result_json(const InterpolateResult& r) {
  json j = json::object();
  j["fromId"] = r.from_id;
  j["frames"] = r.frames;
  j["objects"] = r.objects;
  j["unmatched"] = r.unmatched;
  return j;
}

namespace {

AppError message(const char* text) { return AppError::message(i18n::translate(text)); }

std::vector<TrackBox> boxes_of(const std::vector<Annotation>& list) {
  std::vector<TrackBox> out;
  for (const auto& a : list) {
    if (a.type != "bbox" && a.type != "keypoints") continue;
    // An annotation that yields no TrackBox is skipped, so a position in this list is not a
    // position in the annotation list.
    if (auto t = track_box_from_annotation(a)) out.push_back(std::move(*t));
  }
  return out;
}

struct Candidate {
  double cost;
  size_t a, b;
};

}  // namespace

std::vector<std::pair<size_t, size_t>> pair_keyframe_boxes(const std::vector<TrackBox>& a,
                                                          const std::vector<TrackBox>& b, uint32_t width,
                                                          uint32_t height) {
  const double W = width, H = height;
  // The floor of 1 keeps the division below defined when the image size is 0 x 0.
  const double diag = std::max(1.0, std::sqrt(W * W + H * H));
  std::vector<Candidate> cands;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& p = a[i];
    for (size_t j = 0; j < b.size(); ++j) {
      const auto& q = b[j];
      if (p.label_id != q.label_id || p.type != q.type || p.keypoints.size() != q.keypoints.size()) continue;
      const auto& [ax, ay, aw, ah] = p.box;
      const auto& [bx, by, bw, bh] = q.box;
      double ix = std::min(ax + aw, bx + bw) - std::max(ax, bx);
      double iy = std::min(ay + ah, by + bh) - std::max(ay, by);
      // The sign test must come first: two negative overlaps would multiply into a positive area.
      // Once both are positive, both boxes have a positive area and the divisor cannot be zero.
      double iou = (ix <= 0 || iy <= 0) ? 0.0 : ix * iy / (aw * ah + bw * bh - ix * iy);
      double d = std::hypot((ax + 0.5 * aw) - (bx + 0.5 * bw), (ay + 0.5 * ah) - (by + 0.5 * bh)) / diag;
      // Lower is better. Two 100 x 100 boxes 50 px apart sideways in a 640 x 480 image have iou
      // 5000 / 15000 and d = 50 / 800, so the cost is 0.0625 + 0.667, about 0.73.
      if (iou != 0 || d <= 0.35) cands.push_back({d + (1 - iou), i, j});
    }
  }
  // Stability keeps equal costs in index order, so ties are settled the same way on each run.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) { return x.cost < y.cost; });
  std::vector<bool> used_a(a.size()), used_b(b.size());
  std::vector<std::pair<size_t, size_t>> pairs;
  for (const auto& c : cands) {
    if (used_a[c.a] || used_b[c.b]) continue;
    used_a[c.a] = used_b[c.b] = true;
    pairs.emplace_back(c.a, c.b);
  }
  return pairs;
}

TrackBox interpolate_box(const TrackBox& a, const TrackBox& b, double t) {
  TrackBox out;
  out.label_id = a.label_id;
  out.type = a.type;
  for (size_t i = 0; i < 4; ++i) out.box[i] = a.box[i] + (b.box[i] - a.box[i]) * t;
  const auto& ka = a.keypoints;
  const auto& kb = b.keypoints;
  out.keypoints.assign(ka.size(), 0.0);
  // Keypoints are x, y, visibility triples. A point marked visible at just one end has no path to
  // follow and keeps the zeros assigned above.
  for (size_t i = 0; i + 2 < ka.size() && i + 2 < kb.size(); i += 3) {
    double va = ka[i + 2], vb = kb[i + 2];
    if (va > 0 && vb > 0) {
      out.keypoints[i] = ka[i] + (kb[i] - ka[i]) * t;
      out.keypoints[i + 1] = ka[i + 1] + (kb[i + 1] - ka[i + 1]) * t;
      // Visibility is a flag, not a distance, so it comes from the nearer end; at exactly 0.5 the
      // later one wins.
      out.keypoints[i + 2] = t < 0.5 ? va : vb;
    }
  }
  return out;
}

Result<InterpolateResult> interpolate_keyframes(state::Project& project, int64_t image_id) {
  auto seq = TRY(list_folder_frames(project, image_id));
  const size_t p = seq.position;

  auto current = TRY(annotations::read_image_annotations(project, image_id));
  auto B = boxes_of(current.annotations);
  if (B.empty()) return fail(message("这一帧还没有框：先标好这一帧，再从上一个关键帧插值过来"));

  std::optional<size_t> k0;
  std::vector<Annotation> key_annotations;
  // The test runs before the decrement, so j goes from p - 1 down to 0 without wrapping, and p = 0
  // skips the loop.
  for (size_t j = p; j-- > 0;) {
    auto frame = TRY(annotations::read_image_annotations(project, seq.frames[j].first));
    if (is_keyframe(frame.annotations)) {
      k0 = j;
      key_annotations = std::move(frame.annotations);
      break;
    }
  }
  if (!k0) return fail(message("往前没找到关键帧：先在前面某一帧手动标好，再标这一帧，然后插值"));
  const size_t gap = p - *k0;
  if (gap < 2) return fail(message("上一个关键帧就是前一帧，中间没有要插值的帧"));

  auto A = boxes_of(key_annotations);
  auto pairs = pair_keyframe_boxes(A, B, current.width, current.height);
  if (pairs.empty()) return fail(message("两个关键帧上的目标对不上（要同一个类别、位置别差太远）"));

  for (size_t k = *k0 + 1; k < p; ++k) {
    const int64_t id = seq.frames[k].first;
    auto frame = TRY(annotations::read_image_annotations(project, id));
    auto list = std::move(frame.annotations);
    drop_generated_boxes(list);
    // With keyframes at 10 and 14, frames 11, 12 and 13 get 0.25, 0.5 and 0.75. Neither 0 nor 1
    // occurs, so the two end frames are not rewritten.
    const double t = static_cast<double>(k - *k0) / static_cast<double>(gap);
    for (auto [ia, ib] : pairs) {
      auto box = clamp_annotation_to_image(interpolate_box(A[ia], B[ib], t), frame.width, frame.height);
      if (box) list.push_back(track_box_to_annotation(*box, "interp"));
    }
    TRY(annotations::replace_annotations(project, id, list));
  }

  InterpolateResult r;
  r.from_id = seq.frames[*k0].first;
  r.frames = gap - 1;
  r.objects = pairs.size();
  // Each box is used at most once, so the pairs cannot outnumber the larger list and the
  // subtraction cannot wrap. For 3 and 5 boxes with 2 pairs it gives 3.
  r.unmatched = std::max(A.size(), B.size()) - pairs.size();
  return r;
}

}  // namespace tagloom::video
