/*
 * Registers the commands that read and change an image's annotations, the keypoint template and
 * the image status. Each decoder fills a small argument struct, and each body asks for the open
 * project first, so without one it ends before any data is touched. Saving annotations and
 * changing a status also look for a running collaboration session: when there is one, the image
 * lock is checked before the change and the session takes part in it. Bodies with nothing to
 * report answer null.
 */
#include "annotations/annotation.hpp"
#include "annotations/keypoints.hpp"
#include "annotations/store.hpp"
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "share/session_api.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {

struct ImageArgs {
  int64_t image_id = 0;
};
struct SaveArgs {
  int64_t image_id = 0;
  std::vector<annotations::Annotation> annotations;
};
struct AppendArgs {
  int64_t image_id = 0;
  annotations::Annotation annotation;
};
struct TemplateArgs {
  annotations::Template tpl;
};
struct StatusArgs {
  int64_t image_id = 0;
  std::string status;
};
struct FilterArgs {
  std::optional<std::string> status;
};

}  // namespace

void register_annotation_commands(CommandTable& t) {
  t.add<ImageArgs>(
      "load_annotations", [](const ArgReader& a) { return ImageArgs{a.req<int64_t>("imageId")}; },
      [](Ctx& ctx, ImageArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        return annotations::image_annotations_to_json(TRY(annotations::read_image_annotations(*project, a.image_id)));
      });
  t.add<SaveArgs>(
      "save_annotations",
      [](const ArgReader& a) {
        return SaveArgs{a.req<int64_t>("imageId"), a.req<std::vector<annotations::Annotation>>("annotations")};
      },
      [](Ctx& ctx, SaveArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        auto session = session_for(ctx, *project);
        // Must stay ahead of the write: a refused lock returns here, so the stored annotations are
        // left as they were.
        if (session) TRY(share::check_image_lock(*session, 0, a.image_id));
        auto status = TRY(annotations::replace_annotations(*project, a.image_id, a.annotations));
        // Reached only after the replacement succeeded, since a failed one has already returned.
        // The session is given the same status that the caller gets as the reply.
        if (session)
          annotations::record_annotation_save(*session, share::session_host_member(*session), a.image_id, status);
        return json(status);
      });
  t.add<AppendArgs>(
      "append_annotation",
      [](const ArgReader& a) {
        return AppendArgs{a.req<int64_t>("imageId"), a.req<annotations::Annotation>("annotation")};
      },
      [](Ctx& ctx, AppendArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // One holding of the lock, so no other save of the image comes between the read and the write.
        auto [lock, db] = project->lock();
        // The variants ending in _locked work on the connection already held here. The whole list
        // is rewritten: with 3 stored annotations, the new one is pushed as the fourth and all 4
        // are written back.
        auto img = TRY(annotations::read_image_annotations_locked(db, a.image_id));
        img.annotations.push_back(std::move(a.annotation));
        return json(TRY(annotations::replace_annotations_locked(db, a.image_id, img.annotations)));
      });
  t.add0("keypoint_template", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return annotations::template_to_json(TRY(annotations::load_keypoint_template(*project)));
  });
  t.add<TemplateArgs>(
      "save_keypoint_template",
      [](const ArgReader& a) { return TemplateArgs{a.req<annotations::Template>("template")}; },
      [](Ctx& ctx, TemplateArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        TRY(annotations::replace_keypoint_template(*project, std::move(a.tpl)));
        return json(nullptr);
      });
  t.add<StatusArgs>(
      "set_image_status",
      [](const ArgReader& a) { return StatusArgs{a.req<int64_t>("imageId"), a.req<std::string>("status")}; },
      [](Ctx& ctx, StatusArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // With a session the change goes through it in the host member's name and only after the
        // lock check; otherwise it is written straight to the project. Exactly one of the two
        // paths runs.
        if (auto session = session_for(ctx, *project)) {
          auto host = share::session_host_member(*session);
          TRY(share::check_image_lock(*session, 0, a.image_id));
          TRY(share::apply_status_change(*session, host, a.image_id, a.status));
        } else {
          TRY(annotations::change_image_status(*project, a.image_id, a.status));
        }
        return json(nullptr);
      });
  t.add<FilterArgs>(
      "list_image_ids", [](const ArgReader& a) { return FilterArgs{a.opt<std::string>("status")}; },
      [](Ctx& ctx, FilterArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // An absent or null status leaves the filter unset, while an empty string is still passed
        // on as a filter. The view points into the argument struct, which outlives the call.
        std::optional<std::string_view> filter;
        if (a.status) filter = *a.status;
        json out = json::array();
        for (int64_t id : TRY(annotations::list_image_ids(*project, filter))) out.push_back(id);
        return out;
      });
}

}  // namespace tagloom::commands
