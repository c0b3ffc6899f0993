/*
 * Stores a reviewer's pass or reject on an image and tells the share about it. A member's call
 * goes through the role check, then apply_review writes the image row and the activity row, and
 * the "status" event goes out last. An error at any step returns at once, so listeners hear of a
 * verdict only after both rows are written.
 */
#include "share/review.hpp"

#include "i18n/translate.hpp"
#include "share/session_api.hpp"
#include "state/project.hpp"
#include "support/unicode.hpp"
#include "team/activity.hpp"

namespace tagloom::share {

Result<std::string> apply_review(state::Project& project, int64_t reviewer_id, int64_t image_id, bool pass,
                                 std::string_view reason) {
  std::optional<int64_t> labeller;
  {
    // The lock lasts to the end of this block, so it is not held while the annotations are
    // counted. An image nobody labelled gives an empty labeller, which the activity row takes as
    // it is.
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT labeled_by FROM images WHERE id = ?1"));
    TRY(st.bind_all(image_id));
    if (!TRY(st.step())) return fail(AppError::message(i18n::tr("图片不存在")));
    labeller = st.col<std::optional<int64_t>>(0);
  }
  int64_t objects = TRY(count_image_annotations(project, image_id));
  std::string stored_reason;
  {
    auto [lock, db] = project.lock();
    if (pass) {
      // Passing clears the reason of an earlier rejection. stored_reason stays empty here, so a
      // reason sent along with a pass reaches neither row.
      TRY(db.execute("UPDATE images SET status = 'reviewed', reviewed_by = ?2, reject_reason = '' WHERE id = ?1",
                     image_id, reviewer_id));
    } else {
      stored_reason = std::string(trim_unicode(reason));
      // A rejection is stored with some text: a reason of "  " trims to nothing and becomes the
      // default.
      if (stored_reason.empty()) stored_reason = i18n::tr("需要修改");
      TRY(db.execute("UPDATE images SET status = 'todo', reviewed_by = ?2, reject_reason = ?3 WHERE id = ?1",
                     image_id, reviewer_id, stored_reason));
    }
  }
  TRY(team::log_activity(project, reviewer_id, image_id, pass ? "pass" : "reject", labeller, objects, stored_reason));
  return std::string(pass ? "reviewed" : "todo");
}

Result<std::string> review_as_member(ShareSession& session, const team::Member& member, int64_t image_id, bool pass,
                                     std::string_view reason) {
  if (member.role != "admin" && member.role != "reviewer")
    return fail(AppError::message(i18n::tr("只有审核员能审核")));
  auto project = session_project(session);
  if (!project) return fail(AppError::framework("the share has no project"));
  std::string status = TRY(apply_review(*project, member.id, image_id, pass, reason));
  broadcast_status_event(session, member, image_id, status, pass ? "pass" : "reject");
  return status;
}

void broadcast_status_event(ShareSession& session, const team::Member& member, int64_t image_id,
                            std::string_view status, std::string_view action) {
  broadcast_share_event(session, "status",
                        sorted_json{{"imageId", image_id},
                                    {"by", member.name},
                                    {"memberId", member.id},
                                    {"status", std::string(status)},
                                    {"action", std::string(action)}});
}

}  // namespace tagloom::share
