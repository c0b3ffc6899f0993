/*
 * Draws a few random labelled images with their annotation boxes, hands them to the worker
 * together with the augmentation settings, and returns the pictures it sends back as data URLs.
 * Everything needed from the database is gathered first under the project lock, which is released
 * before the job file is written and the worker starts. The pictures are kept in the order in
 * which their messages arrive.
 */
#include "evaltools/aug_preview.hpp"

#include "evaltools/anonymize.hpp"
#include "evaltools/worker_job.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "video/track.hpp"

namespace tagloom::evaltools {

void on_augpreview_message(const json& message, std::vector<std::string>& out) {
  if (!message.is_object()) return;
  auto t = message.find("type");
  if (t == message.end() || !t->is_string() || t->get<std::string>() != "preview") return;
  auto img = message.find("img");
  if (img != message.end() && img->is_string()) out.push_back("data:image/jpeg;base64," + img->get<std::string>());
}

Result<std::vector<std::string>> run_aug_preview(state::Project& project, const runtime::Runtime& rt, const json& aug,
                                                 uint32_t img_size) {
  json images = json::array();
  {
    auto [lock, db] = project.lock();
    std::vector<std::pair<int64_t, std::string>> chosen;
    // RANDOM() draws a new sample on each call. A project with only three such images gives three.
    auto st = TRY(db.prepare(
        "SELECT id, path FROM images WHERE status IN ('labeled', 'reviewed') ORDER BY RANDOM() LIMIT ?1"));
    TRY(st.bind_all(kAugPreviewImages));
    while (TRY(st.step())) chosen.emplace_back(st.col<int64_t>(0), st.col<std::string>(1));
    auto rows = TRY(db.prepare("SELECT type, data_json FROM annotations WHERE image_id = ?1"));
    for (auto& [id, stored] : chosen) {
      rows.reset();
      TRY(rows.bind_all(id));
      std::vector<video::Box> boxes;
      for (;;) {
        auto more = rows.step();
        if (!more || !*more) break;  // a failing row ends this image's rows, not the preview
        if (rows.is_null(0) || rows.is_null(1)) continue;
        // A shape without a rectangle is left out, but its image is still sent, if need be with an
        // empty list of boxes.
        if (auto r = annotation_region(rows.col<std::string>(0), rows.col<std::string>(1))) boxes.push_back(*r);
      }
      json image = json::object();
      image["boxes"] = video::boxes_to_json(boxes);
      image["path"] = path_text(images::resolve_stored_path(project.folder, stored));
      images.push_back(std::move(image));
    }
  }
  if (images.empty()) return fail(AppError::message(i18n::translate("还没有已标注的图片，没法预览")));

  auto cache = project.folder / ".cache";
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return fail(AppError::io_code(ec));
  json job = json::object();
  job["aug"] = aug;
  job["images"] = std::move(images);
  job["img_size"] = img_size;
  job["n"] = kAugPreviewVariants;
  job["task"] = project.task;
  // The name is fixed, so each preview replaces the job file of the one before.
  auto job_path = cache / "augpreview.json";
  TRY(write_file_atomic(job_path, dump_json(job)));

  std::vector<std::string> out;
  TRY(run_worker_job(rt, "augpreview", path_text(job_path), [&](const json& m) { on_augpreview_message(m, out); }));
  // The list may be empty: a worker that succeeds without sending a picture is not treated as a
  // failure.
  return out;
}

}  // namespace tagloom::evaltools
