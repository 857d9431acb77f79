#include "desktop-shell/acl.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace kz::shell {
namespace {

struct Grant {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The main window's permissions, plugin by plugin.
const std::array<Grant, 19> kMainWindowGrants{{
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "shell_version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
            "read_text_file_lines_next", "stat"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"crash-report", {"breadcrumb", "envelope"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
               "save", "set", "values"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "internal_toggle_maximize",
                "start_dragging"}},
}};

}  // namespace

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return PluginCommand{name, {}};
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

bool main_window_allows(std::string_view plugin, std::string_view command) {
  auto grant = std::find_if(kMainWindowGrants.begin(), kMainWindowGrants.end(),
                            [&](const Grant& g) { return g.plugin == plugin; });
  if (grant == kMainWindowGrants.end()) return false;
  return std::find(grant->commands.begin(), grant->commands.end(), command) != grant->commands.end();
}

std::string acl_refusal(std::string_view name) {
  std::string s = "Command ";
  s.append(name).append(" not allowed by ACL");
  return s;
}

}  // namespace kz::shell
