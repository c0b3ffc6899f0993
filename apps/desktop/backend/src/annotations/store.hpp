#pragma once
// The annotation store: an image's annotations are replaced as a whole, after every one passed
// validation, in one transaction that also moves the image between "todo" and "labeled".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotations/annotation.hpp"
#include "state/project.hpp"
#include "support/db.hpp"
#include "support/stmt_cache.hpp"
#include "team/members.hpp"

namespace tagloom::share {
struct ShareSession;
}

namespace tagloom::annotations {

struct ImageAnnotations {
  int64_t id = 0;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string status;
  std::vector<Annotation> annotations;
};

// Each takes the project's lock for its whole run and returns the status after the save.
Result<std::string> replace_annotations(state::Project& project, int64_t image_id, const std::vector<Annotation>& list);
Result<ImageAnnotations> read_image_annotations(state::Project& project, int64_t image_id);
// The same on a connection whose project lock the caller holds.
Result<std::string> replace_annotations_locked(support::Db& db, int64_t image_id, const std::vector<Annotation>& list);
// Work over many images passes a statement cache of `db`'s own.
Result<ImageAnnotations> read_image_annotations_locked(support::Db& db, int64_t image_id,
                                                       support::StmtCache* cache = nullptr);
// The same inside a transaction the caller holds open (an immediate one: it reads, then writes),
// for work that saves many images at once.
Result<std::string> replace_annotations_in_transaction(support::Db& db, int64_t image_id,
                                                       const std::vector<Annotation>& list,
                                                       support::StmtCache* cache = nullptr);
// Replaces only the rows whose source is "model"; no validation, no status change.
Status replace_model_annotations(state::Project& project, int64_t image_id, const std::vector<Annotation>& list);
// The same on a connection whose project lock the caller holds, inside the caller's transaction,
// so that many images can be stored under one commit.
Status replace_model_annotations_locked(support::Db& db, int64_t image_id, const std::vector<Annotation>& list);

// Columns label_id, type, data_json, score, source. Text that is not JSON reads as null data.
Result<Annotation> read_annotation_row(const support::Stmt& st);
json image_annotations_to_json(const ImageAnnotations& img);
sorted_json image_annotations_value(const ImageAnnotations& img);

Result<int64_t> count_image_annotations(state::Project& project, int64_t image_id);
// The caller holds the project's lock.
Result<std::string> read_image_status(support::Db& db, int64_t image_id);
// One of the four statuses, by hand; only the status column changes.
Status change_image_status(state::Project& project, int64_t image_id, std::string_view status);
Status change_image_status_locked(support::Db& db, int64_t image_id, std::string_view status,
                                  support::StmtCache* cache = nullptr);
// A member hands an image in: "labeled" with annotations, "todo" without; "reviewed" stays.
Result<std::string> submit_image(state::Project& project, int64_t member_id, int64_t image_id);
// After a save in a collaboration session: labeller, activity row and the "ann" event. Never fails.
void record_annotation_save(share::ShareSession& session, const team::Member& member, int64_t image_id,
                            std::string_view status);
// The ids a member may see, ascending; annotators only their assigned images.
Result<std::vector<int64_t>> query_member_image_ids(state::Project& project, const team::Member& member,
                                                    std::optional<std::string_view> filter);
// Every image, or those whose status is `filter` ("rejected": those with a rejection reason).
Result<std::vector<int64_t>> list_image_ids(state::Project& project, std::optional<std::string_view> filter);

// The last path component ("/" or "\" separated), or the whole path.
std::string image_display_name(std::string_view stored_path);

}  // namespace tagloom::annotations
