/*
 * Registers keyframe interpolation and object tracking over frames, both starting from one image
 * of the open project. Each does its work in the failure wrapper and turns the result into JSON;
 * only tracking also needs the runtime and the app handle.
 */
#include <exception>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "video/interpolate.hpp"
#include "video/track.hpp"

namespace tagloom::commands {

namespace {
struct InterpolateArgs {
  int64_t image_id = 0;
};
struct TrackArgs {
  int64_t image_id = 0;
  uint64_t count = 0;
};

}  // namespace

void register_frame_commands(CommandTable& t) {
  t.add<InterpolateArgs>(
      "interpolate_frames", [](const ArgReader& a) { return InterpolateArgs{a.req<int64_t>("imageId")}; },
      [](Ctx& ctx, InterpolateArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return with_failure_text("插值异常：{e}", [&]() -> Result<json> {
          // TRY returns from the inner function, so a failed interpolation keeps its own message
          // and is never converted to JSON.
          return video::interpolate_result_json(TRY(video::interpolate_keyframes(*project, a.image_id)));
        });
      });
  t.add<TrackArgs>(
      "track_frames",
      [](const ArgReader& a) { return TrackArgs{a.req<int64_t>("imageId"), a.req<uint64_t>("count")}; },
      [](Ctx& ctx, TrackArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // Fetched outside the wrapper, so the tracking text is kept for exceptions from the
        // tracking itself.
        auto& rt = ctx.state<runtime::Runtime>();
        return with_failure_text("跟踪异常：{e}", [&]() -> Result<json> {
          return video::track_result_json(TRY(video::run_tracking(*project, rt, ctx.app(), a.image_id, a.count)));
        });
      });
}

}  // namespace tagloom::commands
