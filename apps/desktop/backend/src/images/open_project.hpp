#pragma once
// Making a loaded project the open one, and closing it.
#include <memory>

#include "images/project_info.hpp"
#include "lib/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/project.hpp"
#include "state/registry.hpp"

namespace tagloom::images {

// Records the project first in recent.json, marks its stale "running" runs "interrupted", stops the
// predictor and any collaboration session, then installs it. On failure the previous project stays open.
Result<ProjectInfo> activate_project(lib::AppHandle& app, state::StateRegistry& states,
                                     std::shared_ptr<state::Project> project);
// Swaps the open project under the write lock; the old handle is released there.
void set_open_project(state::AppState& app_state, std::shared_ptr<state::Project> project);
// Stops a collaboration session, then clears the open project.
void close_open_project(lib::AppHandle& app, state::StateRegistry& states);

// Marks every "running" run other than `running_id` "interrupted"; returns the rows changed.
Result<int64_t> mark_interrupted_runs(state::Project& project, int64_t running_id);

}  // namespace tagloom::images
