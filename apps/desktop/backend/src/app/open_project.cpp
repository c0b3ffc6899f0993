/*
 * Switches the project the app holds open and winds down what worked on the previous one. Opening
 * runs the steps that can fail, such as writing the recent list and building the project info,
 * before set_open_project, so an error returns with the old project still installed. Closing
 * shares the last steps and installs a null project.
 */
#include "app/open_project.hpp"

#include "images/recent.hpp"
#include "images/screen_ahead.hpp"
#include "share/share.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "training/jobs.hpp"
#include "training/runs.hpp"
#include "video/unfinished.hpp"

namespace tagloom::app {

void set_open_project(state::AppState& app_state, std::shared_ptr<state::Project> project) {
  std::shared_ptr<state::Project> previous;
  std::unique_lock lock(app_state.mu);
  previous = std::exchange(app_state.project, std::move(project));
  // `previous` is declared before `lock` and would outlive it; the explicit reset drops this
  // handle while the lock is still held.
  previous.reset();
}

Result<images::ProjectInfo> activate_project(lib::AppHandle& app, state::StateRegistry& states,
                                             std::shared_ptr<state::Project> project) {
  auto dir = TRY(app.roaming_data_dir());
  auto list = images::read_recent_projects(dir);
  images::RecentProject entry;
  entry.path = sanitize_utf8(project->folder.native());
  entry.name = project->name;
  entry.task = project->task;
  entry.opened_at = static_cast<int64_t>(unix_now_secs());
  entry.exists = true;
  images::push_recent(list, std::move(entry));
  TRY(images::write_recent_projects(dir, list));

  // Stays -1 when no job is running; otherwise it tells mark_interrupted_runs which run is still
  // live.
  int64_t running_id = -1;
  if (auto jobs = states.try_get<training::Jobs>()) {
    std::lock_guard lock(jobs->mu);
    if (jobs->running) running_id = jobs->running->run_id;
  }
  (void)training::mark_interrupted_runs(*project, running_id);
  // What a killed run left behind is finished or removed before anyone sees the project.
  video::recover_unfinished_frames(*project);
  if (auto predictor = states.try_get<training::Predictor>()) training::stop_predictor(*predictor);
  if (auto share = states.try_get<share::Share>()) share::stop_share(*share, app);

  // Built before the install because `project` is moved away there.
  auto info = TRY(images::build_project_info(*project));
  if (auto ahead = states.try_get<images::ScreenAhead>()) ahead->drop();
  set_open_project(states.get<state::AppState>(), std::move(project));
  return info;
}

void close_open_project(lib::AppHandle& app, state::StateRegistry& states) {
  if (auto share = states.try_get<share::Share>()) share::stop_share(*share, app);
  if (auto ahead = states.try_get<images::ScreenAhead>()) ahead->drop();
  set_open_project(states.get<state::AppState>(), nullptr);
}

}  // namespace tagloom::app
