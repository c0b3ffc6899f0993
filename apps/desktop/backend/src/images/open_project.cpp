/*
 * Changes which project the application has open. Activation records the project in the recent
 * list, settles what an earlier session left in it, stops the services tied to the previous
 * project and only then swaps the pointer. Closing stops the share session, drops the ScreenAhead
 * work and swaps in null through the same function.
 */
#include "images/open_project.hpp"

#include "images/recent.hpp"
#include "images/screen_ahead.hpp"
#include "share/share.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "training/jobs.hpp"
#include "video/unfinished.hpp"

namespace tagloom::images {

Result<int64_t> mark_interrupted_runs(state::Project& project, int64_t running_id) {
  auto [lock, db] = project.lock();
  return db.execute("UPDATE runs SET status = 'interrupted' WHERE status = 'running' AND id != ?1", running_id);
}

void set_open_project(state::AppState& app_state, std::shared_ptr<state::Project> project) {
  std::shared_ptr<state::Project> previous;
  std::unique_lock lock(app_state.mu);
  // The reset drops this reference while the write lock is still held. If someone else holds a
  // copy of the pointer, the old project lives on until that copy goes.
  previous = std::exchange(app_state.project, std::move(project));
  previous.reset();
}

Result<ProjectInfo> activate_project(lib::AppHandle& app, state::StateRegistry& states,
                                     std::shared_ptr<state::Project> project) {
  auto dir = TRY(app.roaming_data_dir());
  auto list = read_recent_projects(dir);
  RecentProject entry;
  entry.path = sanitize_utf8(project->folder.native());
  entry.name = project->name;
  entry.task = project->task;
  entry.opened_at = static_cast<int64_t>(unix_now_secs());
  entry.exists = true;
  push_recent(list, std::move(entry));
  TRY(write_recent_projects(dir, list));

  // Stays -1 when no job runs; SQLite hands out positive row ids here, so the update then spares
  // no "running" row. The jobs lock covers just this read and is released before the database is
  // touched.
  int64_t running_id = -1;
  if (auto jobs = states.try_get<training::Jobs>()) {
    std::lock_guard lock(jobs->mu);
    if (jobs->running) running_id = jobs->running->run_id;
  }
  (void)mark_interrupted_runs(*project, running_id);
  // What a killed run left behind is finished or removed before anyone sees the project.
  video::recover_unfinished_frames(*project);
  if (auto predictor = states.try_get<training::Predictor>()) training::stop_predictor(*predictor);
  if (auto share = states.try_get<share::Share>()) share::stop_share(*share, app);

  // The last step whose error is returned, so it comes before the swap: a failure leaves the
  // previous project installed.
  auto info = TRY(build_project_info(*project));
  if (auto ahead = states.try_get<ScreenAhead>()) ahead->drop();
  set_open_project(states.get<state::AppState>(), std::move(project));
  return info;
}

void close_open_project(lib::AppHandle& app, state::StateRegistry& states) {
  if (auto share = states.try_get<share::Share>()) share::stop_share(*share, app);
  if (auto ahead = states.try_get<ScreenAhead>()) ahead->drop();
  set_open_project(states.get<state::AppState>(), nullptr);
}

}  // namespace tagloom::images
