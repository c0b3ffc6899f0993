#include "app/startup.hpp"

#include <sys/stat.h>

#include <memory>

#include "build_paths.hpp"
#include "deploy/live.hpp"
#include "evaltools/fp_test.hpp"
#include "images/screen_ahead.hpp"
#include "runtime/runtime.hpp"
#include "share/options.hpp"
#include "share/share.hpp"
#include "state/app_state.hpp"
#include "training/jobs.hpp"
#include "video/extractor.hpp"

namespace tagloom::app {

void register_states(state::StateRegistry& states) {
  states.manage(std::make_shared<state::AppState>());
  states.manage(std::make_shared<training::Jobs>());
  states.manage(std::make_shared<training::Predictor>());
  states.manage(std::make_shared<video::Extractor>());
  states.manage(std::make_shared<evaltools::FpTest>());
  states.manage(std::make_shared<share::Share>());
  states.manage(std::make_shared<deploy::Live>());
  states.manage(std::make_shared<images::ScreenAhead>());
}

std::filesystem::path resolve_worker_dir(const Result<std::filesystem::path>& resource_dir) {
  std::filesystem::path fallback = std::filesystem::path(TAGLOOM_SOURCE_DIR) / "worker";
  if (!resource_dir) return fallback;
  auto candidate = *resource_dir / "worker";
  struct stat st;
  // A file named tloom_worker counts as installed too: only existence is asked.
  if (::stat((candidate / "tloom_worker").c_str(), &st) == 0) return candidate;
  return fallback;
}

Status setup_app(state::StateRegistry& states, lib::AppHandle& app) {
  auto rt = std::make_shared<runtime::Runtime>();
  rt->roaming_dir = TRY(app.roaming_data_dir());
  share::set_share_key_dir(rt->roaming_dir);
  rt->local_dir = TRY(app.local_data_dir());
  rt->worker_dir = resolve_worker_dir(app.resource_dir());
  states.manage_if_absent(rt);
  return {};
}

void on_exit(state::StateRegistry& states, lib::AppHandle& app) {
  share::stop_share(states.get<share::Share>(), app);
  // Its sockets may still be saying their last "closed" (half a second at most, and the close).
  share::wait_for_share_threads(std::chrono::seconds(3));
  if (auto ahead = states.try_get<images::ScreenAhead>()) ahead->stop();
  training::stop_predictor(states.get<training::Predictor>());
  deploy::stop_live(states.get<deploy::Live>());
  // Its readers send the session's last events through `app`, which goes with us.
  deploy::wait_for_live_readers(states.get<deploy::Live>(), std::chrono::seconds(2));
  training::kill_training(states.get<training::Jobs>());
  // The killed run is recorded before the process goes, and no thread of it outlives main.
  training::wait_for_followers(states.get<training::Jobs>(), std::chrono::seconds(5));
  // Debian's ffmpeg goes on writing frames once its pipes close: a capture must not outlive us.
  // A capture then imports what it captured and an extraction removes its frames before we go.
  video::stop_extract_and_wait(states.get<video::Extractor>(), std::chrono::seconds(30));
  // A stream test would keep reading the camera after the window has closed.
  evaltools::stop_fp_test_at_exit(states.get<evaltools::FpTest>(), std::chrono::seconds(2));
}

}  // namespace tagloom::app
