/*
 * Puts the commands that turn video files and live streams into project images into the command
 * table, with one to probe a stream and one to stop the work. Requests for frames are checked
 * before the project is looked up, and the work then goes through run_task, which turns an
 * exception into an error message. Both kinds of extraction use the same Extractor state, which is
 * also what stop_extract acts on.
 */
#include <exception>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "video/capture.hpp"
#include "video/extract.hpp"
#include "video/extractor.hpp"
#include "video/probe.hpp"

namespace tagloom::commands {

namespace {
struct ExtractVideoArgs {
  std::vector<std::string> paths;
  double every = 1;
  uint64_t max_frames = 0;
};
struct ProbeArgs {
  std::string url;
};

// Calls f directly and returns its result unchanged, so errors that f returns keep their own
// wording. Only exceptions derived from std::exception are caught, and the template needs an {e}
// where their text goes.
template <class F>
Result<json> run_task(const char* failure_template, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(AppError::message(i18n::tr(failure_template, {{"e", e.what()}})));
  }
}
}  // namespace

void register_video_commands(CommandTable& t) {
  t.add<ExtractVideoArgs>(
      "extract_video",
      [](const ArgReader& a) {
        return ExtractVideoArgs{a.req<std::vector<std::string>>("paths"), a.req<double>("every"),
                                a.req<uint64_t>("maxFrames")};
      },
      [](Ctx& ctx, ExtractVideoArgs& a) -> Result<json> {
        // Comes first, so bad numbers are reported even when no project is open; extract_stream
        // applies the same check.
        TRY(video::check_frame_request(a.every, a.max_frames));
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        std::vector<std::filesystem::path> paths(a.paths.begin(), a.paths.end());
        // Capturing by reference is fine here because run_task calls the lambda before it returns,
        // while the paths and the project are still alive.
        return run_task("抽帧任务异常：{e}", [&]() -> Result<json> {
          return video::extract_result_json(
              TRY(video::extract_video_frames(ctx.app(), project, ctx.state<runtime::Runtime>(),
                                              ctx.state<video::Extractor>(), paths, a.every, a.max_frames)));
        });
      });
  t.add0("stop_extract", [](Ctx& ctx) -> Result<json> {
    video::stop_extract(ctx.state<video::Extractor>());
    return json(nullptr);
  });
  t.add<ProbeArgs>(
      "probe_stream", [](const ArgReader& a) { return ProbeArgs{a.req<std::string>("url")}; },
      [](Ctx& ctx, ProbeArgs& a) -> Result<json> {
        // Needs no open project: probing only reads the stream's details and imports nothing.
        return run_task("探测任务异常：{e}", [&]() -> Result<json> {
          return video::stream_info_json(
              TRY(video::probe_stream_url(ctx.app(), ctx.state<runtime::Runtime>(), a.url)));
        });
      });
  t.add<video::CaptureRequest>(
      "extract_stream",
      [](const ArgReader& a) {
        // Filled by position: every, maxFrames, maxMinutes, dedup. Numbers and flags convert into
        // one another easily, so keep this order in step with CaptureRequest.
        return video::CaptureRequest{a.req<std::string>("url"), a.req<double>("every"), a.req<uint64_t>("maxFrames"),
                                     a.req<double>("maxMinutes"), a.req<bool>("dedup")};
      },
      [](Ctx& ctx, video::CaptureRequest& a) -> Result<json> {
        TRY(video::check_frame_request(a.every, a.max_frames));
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        auto& app = ctx.app();
        return run_task("采集任务异常：{e}", [&]() -> Result<json> {
          // The callbacks hold only a reference to the app, which lets capture_stream report
          // progress and new frames without knowing about the command context.
          auto on_progress = [&app](std::string_view stage, uint64_t done, uint64_t total, uint64_t speed,
                                    std::string_view detail) {
            video::emit_video_progress(app, stage, done, total, speed, detail);
          };
          auto on_frames = [&app](const std::vector<int64_t>& ids, const std::string& dir) {
            video::emit_stream_frames(app, ids, dir);
          };
          return video::extract_result_json(TRY(video::capture_stream(
              project, ctx.state<runtime::Runtime>(), ctx.state<video::Extractor>(), a, on_progress, on_frames,
              video::ffmpeg_download_progress(app))));
        });
      });
}

}  // namespace tagloom::commands
