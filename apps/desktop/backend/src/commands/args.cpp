/*
 * Looks up one argument by key and leaves it to the typed readers to decide what a missing one
 * means.
 */
#include "commands/args.hpp"

namespace tagloom::commands {

const json* ArgReader::member(std::string_view key) const {
  if (!args_) {
    throw ArgError{prefix(key) + "command " + std::string(command_) + " expected a value for key " +
                   std::string(key) + " but the IPC call used a bytes payload"};
  }
  // A payload that is not an object counts as having no keys.
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  if (it == args_->end()) return nullptr;
  return &*it;
}

}  // namespace tagloom::commands
