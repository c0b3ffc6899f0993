#include "commands/command.hpp"
#include "commands/register.hpp"

namespace tagloom::commands {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_core_commands(t);
    register_desktop_commands(t);
    return t;
  }();
  return table;
}

}  // namespace tagloom::commands
