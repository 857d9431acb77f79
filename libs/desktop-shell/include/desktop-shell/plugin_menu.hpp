// The "menu" and "tray" plugins: GTK menus the page builds, shown as the application menu
// (the menu button of the main window's header bar), as a pop-up, or as a tray icon's menu;
// tray icons are status-notifier items (libayatana-appindicator3).
//
// Every menu, item and tray icon is a resource with a number (rid) and an id (the page's, or one made
// up): answers name them as [rid, id] (items as [rid, id, kind]). Kinds: "Menu", "Submenu"
// (an item with a menu of its own), "MenuItem", "Check", "Icon" (an item with an image) and
// "Predefined" (one of "Separator", "Quit", "CloseWindow", "Minimize", "Maximize",
// "Fullscreen"). An item lies in at most one menu; adding it elsewhere moves it.
// Activating an item sends the page the event "menu://event" with {"id": "<item id>"}
// (predefined items do their own action instead).
//
// menu commands (arguments are a JSON object):
//   new              {"kind", "options": {"id"?, "text"?, "enabled"? (true), "checked"?
//                    (false), "accelerator"?, "icon"? (an image file's path), "item"?
//                    (the predefined item), "items"? ([rid, ...] appended at once)}}
//                    -> [rid, id]
//   create_default   {} -> [rid, id]: a menu with Fullscreen, Minimize, Maximize, a
//                    separator, Close Window and Quit.
//   append / prepend {"rid", "items": [rid, ...]} -> null
//   insert           {"rid", "items": [rid, ...], "position"} -> null
//   remove           {"rid", "item": rid} -> null
//   remove_at        {"rid", "position"} -> [rid, id, kind] of the removed item, or null
//   items            {"rid"} -> [[rid, id, kind], ...]
//   get              {"rid", "id"} -> [rid, id, kind] of the item with that id, searched
//                    through submenus too, or null
//   text / set_text  {"rid"} -> text; {"rid", "text"} -> null
//   is_enabled / set_enabled  {"rid"} -> bool; {"rid", "enabled"} -> null
//   is_checked / set_checked  {"rid"} -> bool; {"rid", "checked"} -> null (Check items)
//   set_accelerator  {"rid", "accelerator": "<Control>q" | null} -> null; shown in the menu
//                    and active while the main window has the focus
//   set_icon         {"rid", "icon": path | null} -> null (Icon items)
//   set_as_app_menu / set_as_window_menu  {"rid": rid | null} -> the menu it replaces as
//                    [rid, id], or null; null removes the menu button
//   set_as_help_menu_for_nsapp / set_as_windows_menu_for_nsapp  {"rid"} -> null: menus of
//                    the macOS application menu bar, which this desktop has not; no effect
//   popup            {"rid", "at"?: {"x", "y"} (window coordinates; default: the pointer)}
//                    -> null
//
// tray commands:
//   new              {"id"?, "icon"?: path, "menu"?: rid, "tooltip"?, "title"?} -> [rid, id].
//                    Fails with kNoTrayHost's message when no tray host runs on the session
//                    bus (no StatusNotifierWatcher, or one without a host).
//   get_by_id        {"id"} -> [rid, id] or null
//   remove_by_id     {"id"} -> null; the icon leaves the tray
//   set_icon / set_icon_with_as_template  {"rid", "icon": path | null} -> null
//   set_icon_as_template  {"rid", "asTemplate"} -> null: template icons are a macOS
//                    notion; no effect
//   set_menu         {"rid", "menu": rid | null} -> null
//   set_show_menu_on_left_click  {"rid", "onLeft"} -> null: status-notifier hosts open the
//                    menu on any click; no effect
//   set_temp_dir_path  {"rid", "path"} -> null: no icon files are written here; no effect
//   set_title        {"rid", "title"} -> null
//   set_tooltip      {"rid", "tooltip"} -> null (the icon's accessible description)
//   set_visible      {"rid", "visible"} -> null
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "desktop-shell/plugins.hpp"

namespace kz::shell {

inline constexpr std::string_view kNoTrayHost = "no system tray is available: no status-notifier host runs on the session bus";

// Both act on the context's window (its header bar for the application menu) and keep their
// objects in the context's resource table ("plugin:resources|close" drops one).
Plugin menu_plugin(const PluginContext& ctx);
Plugin tray_plugin(const PluginContext& ctx);

}  // namespace kz::shell
