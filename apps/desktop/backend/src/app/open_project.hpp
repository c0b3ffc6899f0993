#pragma once
// Making a loaded project the open one, and closing it: what that sets off in the areas.
#include <memory>

#include "images/project_info.hpp"
#include "lib/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/project.hpp"
#include "state/registry.hpp"

namespace tagloom::app {

// Records the project first in recent.json, marks its stale "running" runs "interrupted", stops the
// predictor and any collaboration session, then installs it. On failure the previous project stays open.
Result<images::ProjectInfo> activate_project(lib::AppHandle& app, state::StateRegistry& states,
                                             std::shared_ptr<state::Project> project);
// Swaps the open project under the write lock; the old handle is released there.
void set_open_project(state::AppState& app_state, std::shared_ptr<state::Project> project);
// Stops a collaboration session, then clears the open project.
void close_open_project(lib::AppHandle& app, state::StateRegistry& states);

}  // namespace tagloom::app
