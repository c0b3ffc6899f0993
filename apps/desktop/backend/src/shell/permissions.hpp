#pragma once
// Which plugin commands the page of the window "main" may call, resolved from the plugins'
// permission manifests and the window's capability. Application commands are not governed here:
// every one of them is open to the window.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tagloom::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

struct PluginCommand {
  std::string_view plugin;   // "dialog"
  std::string_view command;  // "open"
  bool operator==(const PluginCommand&) const = default;
};

// A permission named otherwise than "allow-"/"deny-" + its command: {"allow-confirm", "message"}.
struct PermissionAlias {
  std::string_view permission;
  std::string_view command;
};

// One plugin's manifest: every command has the permissions "allow-<command>" and "deny-<command>"
// (with '-' for '_'); "default" is a set of this manifest's permissions or of "<manifest>:<name>"
// references to other manifests.
struct PermissionManifest {
  std::string_view name;  // "dialog", "core:window"; the page calls "plugin:<name without core:>|<command>"
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_set;
  std::span<const PermissionAlias> aliases = {};
};

struct Capability {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  bool local_pages_only = true;
  std::span<const std::string_view> permissions;  // "core:default", "dialog:default"
};

std::span<const PermissionManifest> permission_manifests();
// `main-capability`: the window "main", the embedded pages only.
const Capability& main_capability();

// The commands a capability allows, sorted by plugin and command; a deny wins over an allow.
// Fails on a reference to a manifest or permission that does not exist.
Result<std::vector<PluginCommand>> resolve_capability(const Capability& capability,
                                                      std::span<const PermissionManifest> manifests);

// "plugin:dialog|open" -> {dialog, open}; nothing when the name is not of that form.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);
// The resolved set of `main-capability`, worked out once.
std::span<const PluginCommand> allowed_plugin_commands();
bool plugin_command_allowed(std::string_view window, const PluginCommand& cmd);
// The bridge's refusal of a call it does not let through.
std::string not_allowed_text(std::string_view name);

}  // namespace tagloom::shell
