#pragma once
// Each area adds its commands to the table.
namespace tagloom::commands {
class CommandTable;
void register_core_commands(CommandTable& t);
void register_desktop_commands(CommandTable& t);
}  // namespace tagloom::commands
