#pragma once
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "support/error.hpp"

namespace tagloom::state {

struct Project;  // the open project; defined with the project store

// The open project, if any. Held only long enough to copy or swap the handle.
struct AppState {
  static constexpr const char* kTypeName = "tloom_lib::state::AppState";
  mutable std::shared_mutex mu;
  std::shared_ptr<Project> project;

  std::shared_ptr<Project> current() const {
    std::shared_lock lock(mu);
    return project;
  }
};

// The open project, or a failure with "还没有打开项目".
Result<std::shared_ptr<Project>> require_project(const AppState& app);

}  // namespace tagloom::state
