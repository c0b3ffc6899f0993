/*
 * Runs a command body and turns an escaping standard exception into a failed result naming the
 * command.
 */
#include "commands/command.hpp"

namespace tagloom::commands {

Result<json> CommandTable::run_guarded(const std::string& name, const std::function<Result<json>()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(AppError::framework("command " + name + " failed: " + e.what()));
  }
}

}  // namespace tagloom::commands
