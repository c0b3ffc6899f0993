#pragma once
// Which plugin commands the page of the window "main" may call. Application commands are not
// governed here: every one of them is open to the window.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tagloom::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

struct PluginCommand {
  std::string_view plugin;   // "dialog"
  std::string_view command;  // "open"
};

// "plugin:dialog|open" -> {dialog, open}; nothing when the name is not of that form.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);
// The resolved allow-list of the window "main", sorted by plugin and command.
std::span<const PluginCommand> allowed_plugin_commands();
bool plugin_command_allowed(std::string_view window, const PluginCommand& cmd);
// The bridge's refusal of a call it does not let through.
std::string not_allowed_text(std::string_view name);

}  // namespace tagloom::shell
