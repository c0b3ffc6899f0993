/*
 * Carries the boxes of one frame into the frames after it, with a worker job finding the new
 * positions. run_tracking collects the frames up to the next keyframe or the requested count,
 * hands their paths and the start boxes to the job, and lets on_track_message gather the replies
 * in a TrackCollector. Annotations are written only after the job has succeeded. Nothing in a
 * reply names its frame or object: the position in results selects the collected frame, and the
 * position inside an entry selects the start box, so both orders must be kept.
 */
#include "video/track.hpp"

#include <algorithm>
#include <cmath>

#include "annotations/store.hpp"
#include "evaltools/job_file.hpp"
#include "evaltools/worker_job.hpp"
#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::video {

using annotations::Annotation;

json track_result_json(const TrackResult& r) {
  json j = json::object();
  j["frames"] = r.frames;
  j["objects"] = r.objects;
  j["lost"] = r.lost;
  j["hitKeyframe"] = r.hit_keyframe;
  j["lastId"] = r.last_id ? json(*r.last_id) : json(nullptr);
  return j;
}

json boxes_to_json(const std::vector<Box>& boxes) {
  json out = json::array();
  for (const auto& b : boxes) {
    json a = json::array();
    for (double d : b) a.push_back(std::isfinite(d) ? json(d) : json(nullptr));
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// One entry of a "frame" message: null is "not found"; so is a box with a number a double cannot
// hold, which must never reach the clamp or the store.
std::optional<std::optional<Box>> read_entry(const json& e) {
  // The two optional layers differ: an empty inner one is an object not found in this frame, an
  // empty outer one is an entry of the wrong shape.
  if (e.is_null()) return std::optional<Box>();
  if (!e.is_array() || e.size() != 4) return std::nullopt;
  Box b{};
  for (size_t i = 0; i < 4; ++i) {
    if (!e[i].is_number()) return std::nullopt;
    b[i] = e[i].get<double>();
  }
  for (double d : b)
    if (!std::isfinite(d)) return std::optional<Box>();
  return std::optional<Box>(b);
}

std::vector<std::optional<Box>> read_frame_boxes(const json& msg) {
  std::vector<std::optional<Box>> out;
  auto it = msg.find("boxes");
  if (it == msg.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    auto entry = read_entry(e);
    // One malformed entry voids the whole frame, because the boxes after it could no longer be
    // matched to their start boxes with certainty.
    if (!entry) return {};
    out.push_back(*entry);
  }
  return out;
}

}  // namespace

void on_track_message(TrackCollector& c, const json& message) {
  if (!message.is_object()) return;
  auto t = message.find("type");
  if (t == message.end() || !t->is_string()) return;
  const auto& type = t->get_ref<const std::string&>();
  if (type == "frame") {
    // An unusable message still adds an empty list, so the ones after it keep their frame number.
    if (c.aligned) c.results.push_back(read_frame_boxes(message));
    c.progress.emit_progress_throttled(++c.frame_messages, c.total);
  } else if (type == "done") {
    // A missing, negative or fractional count leaves 0.
    c.lost = 0;
    if (auto l = message.find("lost"); l != message.end()) {
      if (l->is_number_unsigned()) c.lost = l->get<uint64_t>();
      else if (l->is_number_integer() && l->get<int64_t>() >= 0) c.lost = static_cast<uint64_t>(l->get<int64_t>());
    }
  } else if (type == "log") {
    std::string text;
    if (auto m = message.find("msg"); m != message.end() && m->is_string()) text = m->get<std::string>();
    (void)c.app.emit("track-log", json(text));
  }
}

void on_track_unreadable(TrackCollector& c, std::string_view) { c.aligned = false; }

void push_frame_path(json& list, const std::filesystem::path& project_folder, const std::string& stored_path) {
  std::filesystem::path p(stored_path);
  if (!p.is_absolute()) p = project_folder / p;
  // Dumping the job throws on invalid UTF-8, and a file name may hold any bytes.
  list.push_back(sanitize_utf8(p.string()));
}

TrackBox move_with_box(const TrackBox& start, const Box& to) {
  TrackBox out = start;
  out.box = to;
  const auto& [x0, y0, w0, h0] = start.box;
  const auto& [x1, y1, w1, h1] = to;
  const double c0x = x0 + 0.5 * w0, c0y = y0 + 0.5 * h0;
  const double c1x = x1 + 0.5 * w1, c1y = y1 + 0.5 * h1;
  // The floor of 1 avoids dividing by a zero size. If a 100 x 50 box at (0, 0) becomes 200 x 50 at
  // (100, 0), the centre moves from x = 50 to 200 and sx is 2, so a point at x = 75 lands at 200 +
  // 2 * 25 = 250.
  const double sx = w1 / std::max(w0, 1.0), sy = h1 / std::max(h0, 1.0);
  auto& k = out.keypoints;
  for (size_t i = 0; i + 2 < k.size(); i += 3) {
    // Written as a negation so that a NaN visibility is skipped too. Skipped points keep their old
    // coordinates.
    if (!(k[i + 2] > 0)) continue;
    k[i] = c1x + sx * (k[i] - c0x);
    k[i + 1] = c1y + sy * (k[i + 1] - c0y);
  }
  return out;
}

namespace {
AppError track_error(const char* text) { return AppError::message(i18n::translate(text)); }
}  // namespace

Result<TrackResult> run_tracking(state::Project& project, const runtime::Runtime& rt, lib::AppHandle& app,
                                 int64_t image_id, uint64_t count) {
  lib::ProgressEmitter progress(app, "track-progress");
  auto seq = TRY(list_folder_frames(project, image_id));
  const size_t p = seq.position;

  auto start_frame = TRY(annotations::read_image_annotations(project, image_id));
  std::vector<TrackBox> start;
  for (const auto& a : start_frame.annotations) {
    if (a.type != "bbox" && a.type != "keypoints") continue;
    if (auto t = track_box_from_annotation(a)) start.push_back(std::move(*t));
  }
  if (start.empty()) return fail(track_error("这一帧还没有框，先标好要跟踪的目标"));

  // A count of 0 becomes 1, and the upper limit also keeps the sum below from overflowing.
  const uint64_t n = std::clamp<uint64_t>(count, 1, kMaxTrackFrames);
  // One past the last frame to look at: with p = 7, n = 5 and 10 frames it is min(13, 10) = 10,
  // which leaves frames 8 and 9.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(p + 1 + n, seq.frames.size()));
  TrackResult result;
  std::vector<size_t> collected;
  for (size_t i = p + 1; i < end; ++i) {
    auto frame = TRY(annotations::read_image_annotations(project, seq.frames[i].first));
    if (is_keyframe(frame.annotations)) {
      // A keyframe right after the start leaves nothing to fill and is an error; a later one just
      // ends the range.
      if (collected.empty()) return fail(track_error("下一帧已经手动标过了"));
      result.hit_keyframe = true;
      break;
    }
    collected.push_back(i);
  }
  if (collected.empty()) return fail(track_error("后面没有帧了（同一文件夹里按文件名排序）"));
  const uint64_t k = collected.size();

  json frame_paths = json::array();
  // The start frame goes first because the start boxes belong to it. The job therefore lists k + 1
  // paths, while results and progress count only the k frames after it.
  push_frame_path(frame_paths, project.folder, seq.frames[p].second);
  for (size_t i : collected) push_frame_path(frame_paths, project.folder, seq.frames[i].second);
  std::vector<Box> start_boxes;
  for (const auto& b : start) start_boxes.push_back(b.box);
  json job = json::object();
  job["boxes"] = boxes_to_json(start_boxes);
  job["frames"] = std::move(frame_paths);
  std::string text;
  try {
    text = job.dump();
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }

  progress.emit_progress_throttled(0, k);
  TrackCollector collector(app, progress, k);
  Status job_result;
  {
    auto file = TRY(evaltools::JobFile::create("tagloom-track", text));
    // With this option a number too large for a double arrives as infinity, which read_entry turns
    // into "not found" for that one box. Otherwise the line could count as unreadable and end the
    // alignment for the frames after it.
    evaltools::WorkerReadOptions read{.overflow_to_infinity = true,
                                      .on_unreadable = [&](std::string_view l) { on_track_unreadable(collector, l); }};
    job_result = evaltools::run_worker_job(
        rt, "track", file.path().string(), [&](const json& m) { on_track_message(collector, m); }, nullptr, read);
  }  // the job file and its folder go here, whatever the job did
  if (!job_result) return fail(job_result.error());

  result.objects = start.size();
  result.lost = collector.lost;
  // The worker may report fewer or more frames than were sent, so both lengths bound the loop.
  for (size_t j = 0; j < k && j < collector.results.size(); ++j) {
    const int64_t id = seq.frames[collected[j]].first;
    auto frame = TRY(annotations::read_image_annotations(project, id));
    auto list = std::move(frame.annotations);
    drop_generated_boxes(list);
    const auto& entries = collector.results[j];
    bool appended = false;
    for (size_t b = 0; b < start.size() && b < entries.size(); ++b) {
      if (!entries[b]) continue;
      auto box = clamp_annotation_to_image(move_with_box(start[b], *entries[b]), frame.width, frame.height);
      if (!box) continue;
      list.push_back(track_box_to_annotation(*box, "track"));
      appended = true;
    }
    // The first frame that gains no box ends the writing. It is not saved, so it and the frames
    // after it keep their stored annotations, even if a later result has boxes again.
    if (!appended) break;
    // Each frame is saved by itself, so an error here leaves the earlier frames written although
    // the caller gets no TrackResult.
    TRY(annotations::replace_annotations(project, id, list));
    ++result.frames;
    result.last_id = id;
  }
  return result;
}

}  // namespace tagloom::video
