#pragma once
// What most command bodies look up first.
#include <memory>

#include "commands/command.hpp"
#include "state/app_state.hpp"

namespace tagloom::share {
struct ShareSession;
}

namespace tagloom::commands {

// The open project, or the error that none is open.
inline Result<std::shared_ptr<state::Project>> project_of(Ctx& ctx) {
  return state::require_project(ctx.state<state::AppState>());
}

// The collaboration session of `project`, when one is running.
std::shared_ptr<share::ShareSession> session_for(Ctx& ctx, state::Project& project);

}  // namespace tagloom::commands
