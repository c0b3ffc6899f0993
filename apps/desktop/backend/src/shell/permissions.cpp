/*
 * Turns constant permission tables into a sorted list of plugin commands and answers whether a
 * given call is on it. resolve_capability feeds the capability's references to a Resolver, which
 * expands "default" sets recursively and collects allowed and denied pairs; what is allowed and
 * not denied becomes the result. allowed_plugin_commands does this once for the main capability,
 * and plugin_command_allowed searches that list. The commands are string views throughout:
 * resolved ones point into the manifests, parsed ones into the name they were parsed from.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tagloom::shell {

namespace {

// ---------- the manifests ----------
// The core plugins' "default" sets are what the window may use; their other commands (changing or
// creating windows and web views) are listed only to have their permissions.

constexpr std::string_view kAppCommands[] = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
    "supports_multiple_windows", "version"};
// Permission names use '-' where commands use '_': "allow-bundle-type" stands for bundle_type. An
// entry that matches no command or alias makes the resolving fail, and allowed_plugin_commands
// then aborts the program.
constexpr std::string_view kAppDefault[] = {
    "allow-bundle-type", "allow-identifier", "allow-name", "allow-register-listener", "allow-remove-listener",
    "allow-shell-version", "allow-supports-multiple-windows", "allow-version"};
constexpr std::string_view kEventCommands[] = {
    "emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {
    "allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten"};
constexpr std::string_view kImageCommands[] = {
    "from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {
    "allow-from-bytes", "allow-from-path", "allow-new", "allow-rgba", "allow-size"};
constexpr std::string_view kMenuCommands[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::string_view kMenuDefault[] = {
    "allow-append", "allow-create-default", "allow-get", "allow-insert", "allow-is-checked", "allow-is-enabled",
    "allow-items", "allow-new", "allow-popup", "allow-prepend", "allow-remove", "allow-remove-at",
    "allow-set-accelerator", "allow-set-as-app-menu", "allow-set-as-help-menu-for-nsapp",
    "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp", "allow-set-checked", "allow-set-enabled",
    "allow-set-icon", "allow-set-text", "allow-text"};
constexpr std::string_view kPathCommands[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {
    "allow-basename", "allow-dirname", "allow-extname", "allow-is-absolute", "allow-join", "allow-normalize",
    "allow-resolve", "allow-resolve-directory"};
constexpr std::string_view kResourcesCommands[] = {
    "close"};
constexpr std::string_view kResourcesDefault[] = {
    "allow-close"};
constexpr std::string_view kTrayCommands[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kTrayDefault[] = {
    "allow-get-by-id", "allow-new", "allow-remove-by-id", "allow-set-icon", "allow-set-icon-as-template",
    "allow-set-icon-with-as-template", "allow-set-menu", "allow-set-show-menu-on-left-click",
    "allow-set-temp-dir-path", "allow-set-title", "allow-set-tooltip", "allow-set-visible"};
constexpr std::string_view kWebviewCommands[] = {
    "create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "set_webview_focus",
    "set_webview_position", "set_webview_size", "webview_position", "webview_size"};
constexpr std::string_view kWebviewDefault[] = {
    "allow-get-all-webviews", "allow-internal-toggle-devtools", "allow-webview-position", "allow-webview-size"};
constexpr std::string_view kWindowCommands[] = {
    "activity_name", "available_monitors", "close", "create", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
    "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "set_fullscreen",
    "set_position", "set_size", "set_theme", "set_title", "start_dragging", "theme", "title"};
// Left out are close, create, start_dragging and the set_ commands, so a page's call to one of
// them is turned down by plugin_command_allowed.
constexpr std::string_view kWindowDefault[] = {
    "allow-activity-name", "allow-available-monitors", "allow-current-monitor", "allow-cursor-position",
    "allow-get-all-windows", "allow-inner-position", "allow-inner-size", "allow-internal-toggle-maximize",
    "allow-is-always-on-top", "allow-is-closable", "allow-is-decorated", "allow-is-enabled", "allow-is-focused",
    "allow-is-fullscreen", "allow-is-maximizable", "allow-is-maximized", "allow-is-minimizable",
    "allow-is-minimized", "allow-is-resizable", "allow-is-visible", "allow-monitor-from-point",
    "allow-outer-position", "allow-outer-size", "allow-primary-monitor", "allow-scale-factor",
    "allow-scene-identifier", "allow-theme", "allow-title"};
constexpr std::string_view kNotificationCommands[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "remove_listener", "request_permission", "show"};
constexpr std::string_view kNotificationDefault[] = {
    "allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
    "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending", "allow-remove-active",
    "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
    "allow-delete-channel", "allow-create-channel", "allow-permission-state"};

// These entries carry a manifest name, so Resolver::permission sends each one through reference
// instead of looking it up in "core" itself.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default",     "core:resources:default", "core:menu:default", "core:tray:default"};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open", "allow-ask",
                                               "allow-confirm"};
// ask and confirm are not commands of their own. The default set reaches message three times,
// through allow-message, allow-ask and allow-confirm, and the resolved list still holds it once.
constexpr PermissionAlias kDialogAliases[] = {{"allow-ask", "message"},   {"deny-ask", "message"},
                                              {"allow-confirm", "message"}, {"deny-confirm", "message"}};

// The back end runs the updater itself; its permissions exist but no capability grants them.
constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"};

// "core" has no commands, only a set that points at the other core manifests. The order of the
// entries does not matter, as find_manifest compares whole names.
constexpr PermissionManifest kManifests[] = {
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"dialog", kDialogCommands, kDialogDefault, kDialogAliases},
    {"notification", kNotificationCommands, kNotificationDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
};

constexpr std::string_view kMainWindows[] = {kMainWindowLabel};
constexpr std::string_view kMainPermissions[] = {"core:default", "dialog:default", "notification:default"};
constexpr Capability kMainCapability{"main-capability", kMainWindows, true, kMainPermissions};

// ---------- resolving ----------

bool less(const PluginCommand& a, const PluginCommand& b) {
  // The sort in resolve_capability and the binary search in plugin_command_allowed must both use
  // this order, or the search misses commands that are in the list.
  return a.plugin != b.plugin ? a.plugin < b.plugin : a.command < b.command;
}

// "core:window" becomes "window", the name a page uses in its calls; "dialog" stays as it is.
std::string_view plugin_of(std::string_view manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

const PermissionManifest* find_manifest(std::span<const PermissionManifest> all, std::string_view name) {
  for (auto& m : all)
    if (m.name == name) return &m;
  return nullptr;
}

// Gathers the grants of one capability. Allowed and denied pairs are kept apart until the end, so
// the order in which permissions are listed has no effect. The sets hold views into the manifests,
// which must outlive the result.
struct Resolver {
  std::span<const PermissionManifest> manifests;
  std::set<std::pair<std::string_view, std::string_view>> allowed, denied;
  int depth = 0;

  // "core:window:default" -> manifest "core:window", permission "default".
  Status reference(std::string_view ref) {
    // Splits at the last colon because a manifest name may contain one itself. A name with no
    // colon has a meaning only inside a manifest's own set, so it fails here.
    auto colon = ref.rfind(':');
    if (colon == std::string_view::npos) return fail(AppError::framework("unknown permission " + std::string(ref)));
    const PermissionManifest* m = find_manifest(manifests, ref.substr(0, colon));
    if (!m) return fail(AppError::framework("unknown permission manifest for " + std::string(ref)));
    return permission(*m, ref.substr(colon + 1));
  }

  // Tries the name as the set "default", then as an alias, then as "allow-" or "deny-" plus a
  // command. An alias therefore wins over a command of the same spelling, and a name that fits
  // none of the three is an error.
  Status permission(const PermissionManifest& m, std::string_view name) {
    if (name == "default") {
      // Stops sets that refer to each other in a circle: the ninth nested "default" fails.
      // "core:default" needs a depth of 2, one for itself and one for a set such as
      // "core:window:default".
      if (++depth > 8) return fail(AppError::framework("permission sets nest too deep at " + std::string(m.name)));
      for (std::string_view p : m.default_set) TRY(p.find(':') != std::string_view::npos ? reference(p) : permission(m, p));
      --depth;
      return {};
    }
    for (auto& a : m.aliases)
      if (a.permission == name) return grant(m, a.command, name.starts_with("deny-"));
    bool allow = name.starts_with("allow-");
    if (!allow && !name.starts_with("deny-")) return fail(AppError::framework("unknown permission " + std::string(name)));
    // 6 and 5 are the lengths of "allow-" and "deny-". "allow-emit-to" leaves "emit-to", which the
    // next line turns into "emit_to".
    std::string command(name.substr(allow ? 6 : 5));
    std::replace(command.begin(), command.end(), '-', '_');
    // The manifest's own view is granted, not the local string: the sets keep views, and the
    // string ends with this call.
    for (std::string_view c : m.commands)
      if (c == command) return grant(m, c, !allow);
    return fail(AppError::framework("unknown permission " + std::string(m.name) + ":" + std::string(name)));
  }

  // Stores the pair under the short plugin name, so that it compares equal to what
  // parse_plugin_command yields. A repeated grant changes nothing.
  Status grant(const PermissionManifest& m, std::string_view command, bool deny) {
    (deny ? denied : allowed).insert({plugin_of(m.name), command});
    return {};
  }
};

}  // namespace

std::span<const PermissionManifest> permission_manifests() { return kManifests; }

const Capability& main_capability() { return kMainCapability; }

Result<std::vector<PluginCommand>> resolve_capability(const Capability& capability,
                                                      std::span<const PermissionManifest> manifests) {
  // The first reference that fails ends the resolving with its error; no partial list is returned.
  Resolver r{manifests, {}, {}, 0};
  for (std::string_view p : capability.permissions) TRY(r.reference(p));
  std::vector<PluginCommand> out;
  for (auto& [plugin, command] : r.allowed)
    if (!r.denied.contains({plugin, command})) out.push_back({plugin, command});
  std::sort(out.begin(), out.end(), less);
  return out;
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  // Both halves must be present: "plugin:|open" and "plugin:dialog|" give nothing. The split is at
  // the first bar, so a second one would become part of the command.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

std::span<const PluginCommand> allowed_plugin_commands() {
  // A static local is initialised once even when several threads make the first call together;
  // later calls return a span over the same vector.
  static const std::vector<PluginCommand> resolved = [] {
    auto r = resolve_capability(kMainCapability, kManifests);
    if (!r) {
      // Built-in data only; a test resolves it, so this is a build that was never tested.
      std::fprintf(stderr, "tagloom: permission set: %s\n", format_error(r.error()).c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return resolved;
}

bool plugin_command_allowed(std::string_view window, const PluginCommand& cmd) {
  const Capability& c = kMainCapability;
  // A window the capability does not list may call no plugin command, whatever the command is.
  if (std::find(c.windows.begin(), c.windows.end(), window) == c.windows.end()) return false;
  auto all = allowed_plugin_commands();
  return std::binary_search(all.begin(), all.end(), cmd, less);
}

// Expects the full name as the page sent it: "Command plugin:window|close not allowed by ACL".
std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace tagloom::shell
