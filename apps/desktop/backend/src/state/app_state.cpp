/*
 * Turns an absent project handle into a translated error, otherwise passing the shared handle on.
 */
#include "state/app_state.hpp"

#include "i18n/translate.hpp"

namespace tagloom::state {

Result<std::shared_ptr<Project>> require_project(const AppState& app) {
  auto p = app.current();
  if (!p) return fail(AppError::message(i18n::translate("还没有打开项目")));
  return p;
}

}  // namespace tagloom::state
