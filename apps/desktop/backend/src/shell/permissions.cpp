#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace tagloom::shell {

namespace {
// The default sets of "core", "dialog" and "notification", resolved; sorted. Nothing of "updater",
// and nothing that changes or creates a window or a web view.
constexpr auto kAllowed = std::to_array<PluginCommand>({
    {"app", "bundle_type"},
    {"app", "identifier"},
    {"app", "name"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "shell_version"},
    {"app", "supports_multiple_windows"},
    {"app", "version"},
    {"dialog", "message"},
    {"dialog", "open"},
    {"dialog", "save"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    {"notification", "batch"},
    {"notification", "cancel"},
    {"notification", "check_permissions"},
    {"notification", "create_channel"},
    {"notification", "delete_channel"},
    {"notification", "get_active"},
    {"notification", "get_pending"},
    {"notification", "is_permission_granted"},
    {"notification", "list_channels"},
    {"notification", "notify"},
    {"notification", "permission_state"},
    {"notification", "register_action_types"},
    {"notification", "register_listener"},
    {"notification", "remove_active"},
    {"notification", "remove_listener"},
    {"notification", "request_permission"},
    {"notification", "show"},
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"webview", "get_all_webviews"},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"},
    {"window", "available_monitors"},
    {"window", "current_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "inner_position"},
    {"window", "inner_size"},
    {"window", "internal_toggle_maximize"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "monitor_from_point"},
    {"window", "outer_position"},
    {"window", "outer_size"},
    {"window", "primary_monitor"},
    {"window", "scale_factor"},
    {"window", "scene_identifier"},
    {"window", "theme"},
    {"window", "title"},
});

bool less(const PluginCommand& a, const PluginCommand& b) {
  return a.plugin != b.plugin ? a.plugin < b.plugin : a.command < b.command;
}
}  // namespace

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

std::span<const PluginCommand> allowed_plugin_commands() { return kAllowed; }

bool plugin_command_allowed(std::string_view window, const PluginCommand& cmd) {
  if (window != kMainWindowLabel) return false;
  return std::binary_search(kAllowed.begin(), kAllowed.end(), cmd, less);
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace tagloom::shell
